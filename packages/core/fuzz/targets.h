#pragma once
// Bodies of the fuzz targets, shared by the libFuzzer drivers (fuzz/<name>_fuzz.cpp) and the
// regression replay test, so a kept input runs through exactly the code that found it.
//
// A body must survive any input: no crash, hang, leak or undefined behaviour (the sanitizers
// judge those). Beyond that it checks what must hold for every input it accepts, and returns
// an empty string when all held, otherwise a description of what broke.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/core/graphdb.h"
#include "db/core/property_index_persistence.h"
#include "index/btree.h"
#include "model.h"
#include "pager/pager.h"
#include "pager/wal.h"
#include "storage/header.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/ser.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace tandrel::fuzz {

using Violation = std::string;

// ---------------------------------------------------------------------------------------------
// Support

// A private directory for the targets that need files, removed when the process ends. tmpfs
// when the machine has one: the targets rewrite their files on every run.
class ScratchDir {
 public:
  static const ScratchDir& get() {
    static const ScratchDir dir;
    return dir;
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  ScratchDir() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string templ = base + "/tandrel-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) std::abort();
}

inline std::uint64_t file_size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

inline void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

inline std::string hex_prefix(ByteSpan bytes, std::size_t n = 16) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < std::min(n, bytes.size()); ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Decoders of on-disk bytes report damage as Corruption (or Serialization); anything else
// means a decoder mistook damage for another kind of failure.
inline bool is_damage_error(const GraphError& e) {
  return e.is(ErrorKind::Corruption) || e.is(ErrorKind::Serialization);
}

// ---------------------------------------------------------------------------------------------
// Header page: Header::read on arbitrary bytes; an accepted header rewrites to a page that
// keeps every field at its offset and reads back equal.

inline Violation run_header(ByteSpan data) {
  auto read = storage::Header::read(data);
  if (!read) {
    if (!read.error().is(ErrorKind::Corruption)) return "header read failed as " + read.error().debug();
    return {};
  }
  if (data.size() < storage::kHeaderMinSize) return "header read accepted a page of " + std::to_string(data.size());
  const bool zero_magic = std::all_of(data.begin(), data.begin() + 8, [](std::uint8_t b) { return b == 0; });
  if (!read->has_value()) return zero_magic ? Violation{} : "non-zero magic read as no header";
  if (zero_magic) return "zero magic read as a header";
  const storage::Header& header = **read;

  Bytes page(data.size(), 0xEE);
  auto written = storage::Header::write(header, page);
  if (!written) return "writing an accepted header failed: " + written.error().debug();
  // Magic and major version, then every field from the page size to the property-index
  // version, land where they were read from; a stored 0 page id is "none" and is written as 0.
  for (std::size_t i = 0; i < 66; ++i) {
    if (i == 10 || i == 11) continue;  // minor version: ignored when read, written as 2
    if (page[i] != data[i]) return "rewritten header differs at byte " + std::to_string(i);
  }
  if (get_u16(page, 10) != 2) return "rewritten header has minor version " + std::to_string(get_u16(page, 10));
  for (std::size_t i = 66; i < page.size(); ++i)
    if (page[i] != 0) return "rewritten header leaves byte " + std::to_string(i) + " non-zero";

  auto again = storage::Header::read(page);
  if (!again || !again->has_value()) return "rewritten header does not read back";
  if (!(**again == header)) return "rewritten header reads back different";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Record page: every read operation over arbitrary page bytes, then up to three changes on a
// copy, each checked to touch only the bytes it may touch.
//
// Input: 12 bytes of operations (3 x {code, slot low, slot high, length}), then the page bytes.

struct PageOp {
  std::uint8_t code;
  std::uint16_t slot;
  std::uint8_t length;
};

inline constexpr std::size_t kPageOpsSize = 12;

inline std::size_t round8(std::size_t n) { return (n + 7) / 8 * 8; }

// Fields read straight from the bytes, independent of the code under test.
struct RawPageState {
  std::size_t usable = 0;
  std::uint16_t count = 0;
  std::uint16_t free_offset = 0;
};

inline RawPageState raw_page_state(ByteSpan page) {
  RawPageState s;
  s.usable = page.size() - 4;
  s.count = get_u16(page, 0);
  s.free_offset = get_u16(page, 2);
  return s;
}

// The first byte that differs outside [allowed_begin, allowed_end), if any.
inline std::optional<std::size_t> change_outside(ByteSpan before, ByteSpan after,
                                                 std::vector<std::pair<std::size_t, std::size_t>> allowed) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    bool ok = false;
    for (auto [b, e] : allowed) ok = ok || (i >= b && i < e);
    if (!ok) return i;
  }
  return std::nullopt;
}

inline Violation check_page_reads(storage::RecordPage& page, ByteSpan bytes) {
  const RawPageState raw = raw_page_state(bytes);
  auto count = page.record_count();
  if (!count) return {};
  (void)page.page_size();
  (void)page.available_space();
  (void)page.can_fit(64);
  (void)page.free_list_next();
  // Every slot takes the same path; checking the first few hundred keeps the target fast.
  const std::uint32_t slots = std::min<std::uint32_t>(*count, 600);
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    auto offset = page.record_offset(std::uint16_t(slot));
    if (!offset) continue;
    (void)page.record_header_at(std::uint16_t(slot));
    auto bounds = page.record_bounds(*offset);
    if (!bounds) {
      if (!bounds.error().is(ErrorKind::Corruption)) return "record_bounds failed as " + bounds.error().debug();
      continue;
    }
    auto [start, end] = *bounds;
    // A slot area lies inside the record data, never over the page header or directory.
    if (start < 16 + 2 * std::size_t(raw.count) || start < raw.free_offset || end > raw.usable || end < start + 8)
      return "slot " + std::to_string(slot) + " bounds [" + std::to_string(start) + ", " + std::to_string(end) +
             ") outside the record data";
  }
  (void)page.live_record_count();
  (void)page.has_free_slots();
  return {};
}

inline Violation apply_page_op(const PageOp& op, Bytes& bytes) {
  const Bytes before = bytes;
  const RawPageState raw = raw_page_state(before);
  auto view = storage::RecordPage::from_bytes(bytes);
  if (!view) return {};
  storage::RecordPage& page = *view;

  Bytes payload(op.length, std::uint8_t(0xA5));
  auto record = storage::encode_record(storage::RecordKind::Node, payload);
  if (!record) return "encode_record failed: " + record.error().debug();
  const std::size_t n = record->size();
  const std::size_t p = round8(n);

  // Bounds of the target slot before the change, judged by the code under test itself.
  std::optional<std::pair<std::size_t, std::size_t>> slot_area;
  if (op.slot < raw.count) {
    auto off = page.record_offset(op.slot);
    if (off) {
      auto b = page.record_bounds(*off);
      if (b) slot_area = *b;
    }
  }
  auto only_in = [&](std::vector<std::pair<std::size_t, std::size_t>> allowed, const char* what) -> Violation {
    if (auto i = change_outside(before, bytes, std::move(allowed)))
      return std::string(what) + " changed byte " + std::to_string(*i) + " outside its area";
    return {};
  };

  switch (op.code % 5) {
    case 0: {
      auto slot = page.append_record(*record);
      if (!slot) {
        if (raw.free_offset < p) return only_in({}, "failed append");
        return only_in({{raw.free_offset - p, raw.free_offset}}, "failed append");
      }
      if (*slot != raw.count) return "append returned slot " + std::to_string(*slot);
      const std::size_t start = raw.free_offset - p;
      if (start < 16 + 2 * (std::size_t(raw.count) + 1)) return "append placed a record over the directory";
      if (get_u16(bytes, 0) != raw.count + 1 || get_u16(bytes, 2) != start ||
          get_u16(bytes, 16 + 2 * raw.count) != start)
        return "append left inconsistent page fields";
      if (!std::equal(record->begin(), record->end(), bytes.begin() + std::ptrdiff_t(start)))
        return "append did not store the record";
      return only_in({{0, 4}, {16 + 2 * std::size_t(raw.count), 18 + 2 * std::size_t(raw.count)}, {start, raw.free_offset}},
                     "append");
    }
    case 1:
    case 2: {
      const bool reuse = op.code % 5 == 1;
      auto placed = reuse ? page.try_reuse_slot(op.slot, *record) : page.try_update_slot(op.slot, *record);
      if (!placed || !*placed) return only_in({}, reuse ? "refused reuse" : "refused update");
      if (!slot_area) return "slot without valid bounds accepted a record";
      auto [start, end] = *slot_area;
      if (end - start < p) return "slot area too small accepted a record";
      if (!std::equal(record->begin(), record->end(), bytes.begin() + std::ptrdiff_t(start)))
        return "placed record not stored at its slot";
      return only_in({{start, end}}, reuse ? "reuse" : "update");
    }
    case 3: {
      auto freed = page.mark_slot_free(op.slot);
      if (!freed) return only_in({}, "failed free");
      if (!slot_area) return "slot without valid bounds was freed";
      auto header = page.record_header_at(op.slot);
      if (!header || header->kind != storage::RecordKind::Free) return "freed slot is not Free";
      return only_in({{slot_area->first, slot_area->second}}, "free");
    }
    default: {
      page.initialize();
      if (raw.count == 0 && raw.free_offset == 0) {
        if (raw.usable <= 0xFFFF && get_u16(bytes, 2) != raw.usable) return "initialize did not set free space";
        return only_in({{2, 4}}, "initialize");
      }
      return only_in({}, "initialize of a used page");
    }
  }
}

inline Violation run_record_page(ByteSpan data) {
  if (data.size() < kPageOpsSize) return {};
  std::array<PageOp, 3> ops{};
  for (std::size_t i = 0; i < ops.size(); ++i)
    ops[i] = {data[4 * i], std::uint16_t(data[4 * i + 1] | (data[4 * i + 2] << 8)), data[4 * i + 3]};
  Bytes bytes(data.begin() + kPageOpsSize, data.end());
  if (bytes.size() > 65536) bytes.resize(65536);

  auto view = storage::RecordPage::from_bytes(bytes);
  if (!view) {
    if (!view.error().is(ErrorKind::Corruption)) return "from_bytes failed as " + view.error().debug();
    if (bytes.size() >= 20) return "from_bytes refused a page of " + std::to_string(bytes.size()) + " bytes";
    return {};
  }
  if (bytes.size() < 20) return "from_bytes accepted a page of " + std::to_string(bytes.size()) + " bytes";
  if (auto v = check_page_reads(*view, bytes); !v.empty()) return v;
  for (const auto& op : ops) {
    if (auto v = apply_page_op(op, bytes); !v.empty()) return v;
    auto again = storage::RecordPage::from_bytes(bytes);
    if (!again) return "page unreadable after a change";
    if (auto v = check_page_reads(*again, bytes); !v.empty()) return "after a change: " + v;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Node and edge payloads: an accepted payload re-serializes to the same number of bytes, and
// that encoding is a fixed point (decode + encode gives it back byte for byte). Bytes, not
// values, are compared, so NaN floats count as equal to themselves.

template <class Decode, class Encode>
Violation check_payload(ByteSpan data, Decode decode, Encode encode, const char* what) {
  auto value = decode(data);
  if (!value) {
    if (!is_damage_error(value.error())) return std::string(what) + " decode failed as " + value.error().debug();
    return {};
  }
  auto bytes = encode(*value);
  if (!bytes) return std::string("decoded ") + what + " does not re-encode: " + bytes.error().debug();
  if (bytes->size() != data.size())
    return std::string("re-encoded ") + what + " has " + std::to_string(bytes->size()) + " bytes, input " +
           std::to_string(data.size());
  auto again = decode(*bytes);
  if (!again) return std::string("re-encoded ") + what + " does not decode: " + again.error().debug();
  auto bytes2 = encode(*again);
  if (!bytes2 || *bytes2 != *bytes) return std::string(what) + " encoding is not stable";
  return {};
}

// Decoding over a node that held another record (a recycled cache entry) must give what a fresh
// decode gives, or fail with the same error. The held node shares some keys with likely inputs.
inline Violation check_decode_over_held_node(ByteSpan data) {
  Node held;
  held.id = 1;
  held.labels = {"L", "a long label that does not fit a small string buffer"};
  for (const char* key : {"a", "b", "k", "\x01"}) held.properties.emplace(key, PropertyValue::String(std::string(40, 'v')));
  const Status reused = storage::decode_node_into(data, held);
  const auto fresh = storage::deserialize_node(data);
  if (reused.ok() != fresh.ok()) return "decode over a held node and a fresh decode disagree on success";
  if (!fresh) return reused.error() == fresh.error() ? Violation{} : "decode over a held node fails differently";
  auto a = storage::serialize_node(held);
  auto b = storage::serialize_node(*fresh);
  if (!a || !b || *a != *b) return "decode over a held node gives another node";
  return {};
}

inline Violation run_node_payload(ByteSpan data) {
  if (auto v = check_decode_over_held_node(data); !v.empty()) return v;
  return check_payload(data, storage::deserialize_node, storage::serialize_node, "node");
}

inline Violation run_edge_payload(ByteSpan data) {
  return check_payload(data, storage::deserialize_edge, storage::serialize_edge, "edge");
}

// ---------------------------------------------------------------------------------------------
// Write-ahead log: the input becomes a log file beside an empty database; the log is opened
// and replayed, then the pager opens the pair (recovery). The committed images are compared
// with a small reference reader of the format: the engine checks more of each frame than that
// reader does, so what it delivers must be a prefix of what the reader delivers, whole
// transactions at a time, and recovery must write exactly what it delivers.
//
// Input: one flag byte, then the log.
//   bit 0  recompute each frame's payload CRC (so mutations get past the frame check)
//   bit 1  compact frames: each frame is a 24-byte header, a length byte L and L payload
//          bytes, expanded to a zero-padded page; at most kMaxCompactFrames frames
//   bit 2  open the pager with checksums on
//   bit 3  give each expanded payload a valid page trailer

inline constexpr std::size_t kWalPage = pager::kPageSize;
inline constexpr std::size_t kWalFrame = pager::kWalFrameHeaderSize + kWalPage;
inline constexpr std::size_t kMaxCompactFrames = 12;

inline Bytes build_wal_file(ByteSpan data) {
  if (data.empty()) return {};
  const std::uint8_t flags = data[0];
  ByteSpan rest = data.subspan(1);
  if (!(flags & 2)) {
    Bytes out(rest.begin(), rest.end());
    if (flags & 1) {
      for (std::size_t off = pager::kWalHeaderSize; off + kWalFrame <= out.size(); off += kWalFrame)
        put_u32(out, off + 8, crc32(ByteSpan(out).subspan(off + pager::kWalFrameHeaderSize, kWalPage)));
    }
    return out;
  }
  Bytes out(rest.begin(), rest.begin() + std::ptrdiff_t(std::min(rest.size(), pager::kWalHeaderSize)));
  std::size_t pos = out.size();
  for (std::size_t frames = 0; pos < rest.size() && frames < kMaxCompactFrames; ++frames) {
    std::size_t head = std::min(pager::kWalFrameHeaderSize, rest.size() - pos);
    std::size_t frame_start = out.size();
    out.insert(out.end(), rest.begin() + std::ptrdiff_t(pos), rest.begin() + std::ptrdiff_t(pos + head));
    pos += head;
    if (head < pager::kWalFrameHeaderSize || pos >= rest.size()) break;  // a torn frame header
    const std::size_t announced = rest[pos++];
    const std::size_t len = std::min(announced, rest.size() - pos);
    Bytes payload(kWalPage, 0);
    std::copy_n(rest.begin() + std::ptrdiff_t(pos), len, payload.begin());
    pos += len;
    const bool commit_frame = get_u32(out, frame_start + 20) == 1;
    if ((flags & 8) && !commit_frame) put_u32(payload, kWalPage - 4, crc32(ByteSpan(payload).first(kWalPage - 4)));
    if (flags & 1) put_u32(out, frame_start + 8, crc32(payload));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// What a correct reader delivers: every transaction whose commit frame comes before the first
// damaged, torn or out-of-sequence frame, its pages in logged order. Empty for a log whose
// header is foreign. No verdict (nullopt) once a frame has no defined meaning: a commit flag
// other than 0 or 1, or a commit frame with a page id or payload bytes; a reader may stop
// there or read on.
inline std::optional<std::vector<pager::WalEntry>> reference_replay(ByteSpan log) {
  std::vector<pager::WalEntry> out;
  if (log.size() < pager::kWalHeaderSize) return out;
  static const std::uint8_t kMagic[8] = {'K', 'E', 'L', 'V', 'W', 'A', 'L', 0};
  if (!std::equal(kMagic, kMagic + 8, log.begin()) || get_u16(log, 8) != 1 || get_u16(log, 10) != 0 ||
      get_u32(log, 12) != kWalPage)
    return out;
  std::map<TxId, std::vector<pager::WalEntry>> pending;
  std::uint32_t expected = 1;
  for (std::size_t off = pager::kWalHeaderSize; off + kWalFrame <= log.size(); off += kWalFrame) {
    ByteSpan payload = log.subspan(off + pager::kWalFrameHeaderSize, kWalPage);
    if (get_u32(log, off + 4) != expected || get_u32(log, off + 8) != crc32(payload)) break;
    ++expected;
    const std::uint32_t flag = get_u32(log, off + 20);
    const TxId tx = get_u64(log, off + 12);
    if (flag > 1) return std::nullopt;
    if (flag == 1 && (get_u32(log, off) != 0 || std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0; })))
      return std::nullopt;
    if (flag == 1) {
      for (auto& e : pending[tx]) out.push_back(std::move(e));
      pending.erase(tx);
    } else {
      pending[tx].push_back({get_u32(log, off), Bytes(payload.begin(), payload.end())});
    }
  }
  return out;
}

inline Violation run_wal(ByteSpan data) {
  if (data.empty()) return {};
  const bool checksums = data[0] & 4;
  const Bytes log = build_wal_file(data);
  const auto& dir = ScratchDir::get();
  const std::string db_path = dir.file("wal-target.db");
  const std::string wal_path = pager::Wal::path_for(db_path);
  const auto expected = reference_replay(log);

  // The reference's transaction boundaries: entry counts after each commit.
  auto is_prefix = [&](const std::vector<pager::WalEntry>& got) {
    if (!expected || got.size() > expected->size()) return !expected;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].page_id != (*expected)[i].page_id || got[i].image != (*expected)[i].image) return false;
    return true;
  };

  remove_file(db_path);
  write_file(wal_path, log);
  {
    auto wal = pager::Wal::open_with_config(db_path, kWalPage, true);
    // Damage in the frames is never reported by the open; a foreign header over frames is.
    if (!wal) {
      if (wal.error().is(ErrorKind::Corruption) && expected && expected->empty()) return {};
      return "log open failed: " + wal.error().debug();
    }
    auto replay = (*wal)->replay();
    if (replay) {
      for (const auto& e : replay->entries)
        if (e.image.size() != kWalPage) return "replay delivered an image of " + std::to_string(e.image.size());
      if (replay->valid_length < pager::kWalHeaderSize ||
          (replay->valid_length - pager::kWalHeaderSize) % kWalFrame != 0)
        return "replay valid length " + std::to_string(replay->valid_length) + " is not a frame boundary";
      if (!is_prefix(replay->entries)) return "replay delivered images the reference reader does not";
    } else if (!is_damage_error(replay.error())) {
      return "replay failed as " + replay.error().debug();
    }
  }

  // What recovery beside an empty file must write: the open's own list under the file's bounds.
  write_file(wal_path, log);
  remove_file(db_path);
  std::vector<pager::WalEntry> applied;
  std::uint64_t log_frames = 0;
  {
    auto wal = pager::Wal::open_with_config(db_path, kWalPage, true, pager::LogBounds{});
    if (!wal) return {};
    Bytes image;
    for (const auto& frame : (*wal)->opened().committed_in_order) {
      auto read = (*wal)->read_frame_image(frame, image);
      if (!read) return "a frame the open kept cannot be read back: " + read.error().debug();
      applied.push_back(pager::WalEntry{frame.page_id, image});
    }
    log_frames = (*wal)->opened().valid_frames;
    for (const auto& e : applied)
      if (e.page_id >= log_frames) return "a page past the log's own frame count is kept";
    if (!is_prefix(applied)) return "recovery would apply images the reference reader does not";
  }
  remove_file(db_path);
  auto pager = pager::Pager::open_with_all_config(db_path, true, false, 8, checksums, std::nullopt);
  if (!pager) {
    const GraphError& e = pager.error();
    if (e.is(ErrorKind::Io)) return {};  // e.g. an image aimed past what the file system allows
    if (e.is(ErrorKind::Corruption) && checksums) return {};  // a logged image with a bad trailer
    return "recovery failed: " + e.debug();
  }
  if (file_size(wal_path) != pager::kWalHeaderSize)
    return "log not emptied by recovery: " + std::to_string(file_size(wal_path)) + " bytes";
  if (file_size(db_path) > log_frames * kWalPage)
    return "recovery grew the file past the pages the log could have allocated";
  std::map<PageId, const Bytes*> last;
  for (const auto& e : applied) last[e.page_id] = &e.image;
  for (auto [id, image] : last) {
    auto bytes = (*pager)->load_page_bytes(id);
    if (!bytes) return "recovered page " + std::to_string(id) + " unreadable: " + bytes.error().debug();
    if (!std::equal(image->begin(), image->end() - 4, bytes->begin()))
      return "recovered page " + std::to_string(id) + " differs from its committed image";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Node-index bytes: BTreeIndex::deserialize; an accepted index serializes to the canonical
// form (16 + 16 n bytes) that decodes to the same entries. The bytes after the last entry,
// which the decoder ignores, are a script of changes and queries checked against a plain
// ordered map: each step is an op byte (bit 7: a 64-bit id follows, else a 16-bit one) and the
// id; op % 4 is insert, remove, range query, full comparison.

inline RecordPointer pointer_for(NodeId id, std::uint8_t salt) {
  return {PageId(id * 7 + salt), std::uint16_t(id ^ salt), std::uint16_t(id >> 3)};
}

inline Violation compare_index(const index::BTreeIndex& index, const std::map<NodeId, RecordPointer>& model,
                               NodeId probe) {
  using Entries = std::vector<index::BTreeIndex::Entry>;
  const Entries all(model.begin(), model.end());
  if (index.size() != model.size()) return "index holds " + std::to_string(index.size()) + " entries, expected " +
                                           std::to_string(model.size());
  if (index.iter() != all) return "index entries differ from the model";
  if (index.first_id() != (all.empty() ? std::nullopt : std::optional<NodeId>(all.front().first)) ||
      index.last_id() != (all.empty() ? std::nullopt : std::optional<NodeId>(all.back().first)))
    return "first/last id differ from the model";
  Entries from, to, first3, last3;
  for (const auto& e : all) {
    if (e.first >= probe) from.push_back(e);
    if (e.first <= probe) to.push_back(e);
  }
  for (std::size_t i = 0; i < all.size() && i < 3; ++i) {
    first3.push_back(all[i]);
    last3.push_back(all[all.size() - 1 - i]);
  }
  if (index.range_from(probe) != from) return "range_from(" + std::to_string(probe) + ") differs from the model";
  if (index.range_to(probe) != to) return "range_to(" + std::to_string(probe) + ") differs from the model";
  if (index.first_n(3) != first3 || index.last_n(3) != last3) return "first_n/last_n differ from the model";
  return {};
}

inline Violation run_btree_index(ByteSpan data) {
  auto decoded = index::BTreeIndex::deserialize(data);
  if (!decoded) {
    if (!decoded.error().is(ErrorKind::Corruption)) return "index decode failed as " + decoded.error().debug();
    return {};
  }
  index::BTreeIndex& index = **decoded;
  std::map<NodeId, RecordPointer> model;
  std::size_t script = data.size();
  if (data.size() >= 16) {
    const std::uint64_t n = get_u64(data, 8);
    script = 16 + 16 * std::size_t(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t e = 16 + 16 * i;
      model[get_u64(data, e)] = {get_u32(data, e + 8), get_u16(data, e + 12), get_u16(data, e + 14)};
    }
  }
  if (auto v = compare_index(index, model, 0); !v.empty()) return "decoded: " + v;

  ByteReader steps(data.subspan(std::min(script, data.size())));
  std::uint8_t salt = 0;
  while (auto op = steps.u8()) {
    std::optional<NodeId> id;
    if (*op & 0x80) {
      id = steps.u64();
    } else if (auto small = steps.u16()) {
      id = *small;
    }
    if (!id) break;
    switch (*op % 4) {
      case 0:
        index.insert(*id, pointer_for(*id, ++salt));
        model[*id] = pointer_for(*id, salt);
        break;
      case 1:
        if (index.remove(*id) != (model.erase(*id) == 1)) return "remove(" + std::to_string(*id) + ") answered wrongly";
        break;
      case 2: {
        const NodeId end = *id + (*op >> 2 & 31);
        std::vector<index::BTreeIndex::Entry> want;
        for (auto it = model.lower_bound(*id); it != model.end() && it->first <= end; ++it) want.push_back(*it);
        if (index.range(*id, end) != want) return "range(" + std::to_string(*id) + ", " + std::to_string(end) + ") differs";
        if (!index.range(end + 1, *id).empty() && end + 1 > *id) return "range with end < start is not empty";
        break;
      }
      default:
        if (auto v = compare_index(index, model, *id); !v.empty()) return v;
    }
    auto it = model.find(*id);
    if (index.contains(*id) != (it != model.end()) || index.get(*id) != (it != model.end() ? std::optional(it->second) : std::nullopt))
      return "lookup of " + std::to_string(*id) + " differs from the model";
  }
  if (auto v = compare_index(index, model, 1); !v.empty()) return "after the script: " + v;

  const Bytes bytes = index.serialize();
  if (bytes.size() != 16 + 16 * model.size()) return "serialized index has the wrong length";
  auto again = index::BTreeIndex::deserialize(bytes);
  if (!again) return "serialized index does not decode: " + again.error().debug();
  if ((*again)->iter() != index.iter()) return "serialized index decodes to other entries";
  index.clear();
  if (index.size() != 0 || !index.iter().empty() || index.first_id()) return "clear left entries behind";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Property-index bytes: PropertyIndexSerializer::decode; an accepted map encodes to bytes
// that decode to the same map.

inline Violation run_property_index(ByteSpan data) {
  auto map = db::PropertyIndexSerializer::decode(data);
  if (!map) {
    if (!is_damage_error(map.error())) return "property index decode failed as " + map.error().debug();
    return {};
  }
  const Bytes bytes = db::PropertyIndexSerializer::encode(*map);
  auto again = db::PropertyIndexSerializer::decode(bytes);
  if (!again) return "encoded property indexes do not decode: " + again.error().debug();
  if (*again != *map) return "encoded property indexes decode to another map";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Whole database file: the input (padded to whole pages) is opened with checksums off and a
// small cache. An engine that opens must answer reads and the integrity check without a
// crash or hang, and take a few writes and a checkpoint (failing cleanly where the file is
// too damaged), then open again.

inline Config fuzz_db_config(bool checked = false) {
  Config config;
  config.cache_size = 16;
  config.checksum_enabled = checked;
  config.sync_mode = SyncMode::Off;
  config.use_mmap = !checked;
  return config;
}

// Everything the engine answers about the stored graph, as text, for comparing two opens.
inline std::string graph_picture(db::GraphDB& db) {
  std::string out;
  auto text = [](const auto& r) { return r ? std::to_string(*r) : r.error().debug(); };
  for (NodeId id : db.get_all_node_ids_ordered()) {
    out += "node " + std::to_string(id);
    auto node = db.get_node(id);
    if (!node || !*node) {
      out += node ? " missing\n" : " " + node.error().debug() + "\n";
      continue;
    }
    for (const auto& label : (*node)->labels) out += " :" + label;
    for (const auto& [key, value] : (*node)->properties) out += " " + key + "/" + std::to_string(int(value.kind()));
    out += " out=" + text(db.count_outgoing_edges(id)) + " in=" + text(db.count_incoming_edges(id)) + "\n";
  }
  std::vector<EdgeId> edges;
  db.edge_index().for_each([&](EdgeId id, const RecordPointer&) { edges.push_back(id); });
  std::sort(edges.begin(), edges.end());
  for (EdgeId id : edges) {
    auto edge = db.load_edge(id);
    out += "edge " + std::to_string(id) +
           (edge ? " " + std::to_string(edge->source_node_id) + "-" + edge->type_name + "->" +
                       std::to_string(edge->target_node_id)
                 : " " + edge.error().debug()) +
           "\n";
  }
  return out;
}

// Reads through every kind of lookup; `clean` tells whether the integrity check found nothing.
inline Violation read_db(db::GraphDB& db, bool& clean) {
  auto report = db.verify_integrity(db::IntegrityOptions{});
  if (!report) return "verify_integrity failed: " + report.error().debug();
  if (report->errors.size() > report->total_errors()) return "integrity report keeps more lines than problems";
  clean = report->total_errors() == 0;

  std::vector<NodeId> ids = db.get_all_node_ids_ordered();
  if (ids.size() > 64) ids.resize(64);
  for (NodeId id : ids) {
    (void)db.get_node(id);
    (void)db.count_outgoing_edges(id);
    (void)db.count_incoming_edges(id);
    (void)db.get_neighbors(id);
    (void)db.get_incoming_neighbors(id);
  }
  std::size_t labels = 0;
  for (const auto& [label, members] : db.label_index()) {
    if (++labels > 8) break;
    (void)db.get_nodes_by_label(label);
  }
  std::size_t edges = 0;
  db.edge_index().for_each([&](EdgeId id, const RecordPointer&) {
    if (++edges <= 64) (void)db.load_edge(id);
  });
  if (!ids.empty()) {
    (void)db.bfs_traversal(ids.front(), 3);
    (void)db.find_nodes_by_property("L", "k", PropertyValue::Int(1));
  }
  return {};
}

// A few writes of every kind and a checkpoint; true when all of them succeeded.
inline bool write_db(db::GraphDB& db) {
  std::vector<NodeId> ids = db.get_all_node_ids_ordered();
  std::optional<EdgeId> some_edge;
  db.edge_index().for_each([&](EdgeId id, const RecordPointer&) { some_edge = some_edge ? std::min(*some_edge, id) : id; });

  Node node;
  node.labels = {"L"};
  node.properties.emplace("k", PropertyValue::Int(1));
  auto added = db.add_node(node);
  bool ok = added.ok();
  if (added && !ids.empty()) {
    Edge edge;
    edge.source_node_id = ids.front();
    edge.target_node_id = *added;
    edge.type_name = "T";
    ok = db.add_edge(edge).ok() && ok;
    ok = db.set_node_property(ids.front(), "p", PropertyValue::String(std::string(100, 'x'))).ok() && ok;
  }
  if (some_edge) ok = db.delete_edge(*some_edge).ok() && ok;
  if (!ids.empty()) ok = db.delete_node(ids.back()).ok() && ok;
  return db.checkpoint().ok() && ok;
}

// Invariant: when the file was clean and every write was accepted, the integrity check stays
// clean and a reopen answers exactly as the engine did before it was dropped. `checked` opens
// with checksums on and plain file reads, after giving every page a valid trailer (so the
// contents, not the trailers, are what the engine meets).
inline Violation check_database(ByteSpan data, bool checked) {
  const auto& dir = ScratchDir::get();
  const std::string path = dir.file("db-target.db");
  Bytes file(data.begin(), data.end());
  file.resize((file.size() + pager::kPageSize - 1) / pager::kPageSize * pager::kPageSize, 0);
  if (checked) {
    for (std::size_t off = 0; off < file.size(); off += pager::kPageSize)
      put_u32(file, off + pager::kPageSize - 4, crc32(ByteSpan(file).subspan(off, pager::kPageSize - 4)));
  }
  write_file(path, file);
  remove_file(pager::Wal::path_for(path));
  const Config config = fuzz_db_config(checked);

  auto db = db::GraphDB::open_with_config(path, config);
  if (!db) return {};
  bool clean = false;
  if (auto v = read_db(**db, clean); !v.empty()) return v;
  const bool wrote = write_db(**db);
  auto after = (*db)->verify_integrity(db::IntegrityOptions{});
  if (!after) return "verify_integrity after writes failed: " + after.error().debug();
  const bool durable = clean && wrote;
  if (durable && after->total_errors() != 0)
    return "writes on a clean database left integrity errors: " + (after->errors.empty() ? "" : after->errors.front());
  const std::string picture = durable ? graph_picture(**db) : "";
  db->reset();

  auto reopened = db::GraphDB::open_with_config(path, config);
  if (!reopened) {
    if (durable) return "a clean database with committed writes does not reopen: " + reopened.error().debug();
    return {};
  }
  bool clean_again = false;
  if (auto v = read_db(**reopened, clean_again); !v.empty()) return v;
  if (durable && !clean_again) return "a clean database with committed writes reopens with integrity errors";
  if (durable && graph_picture(**reopened) != picture) return "the reopened database answers differently";
  return {};
}

inline Violation run_database(ByteSpan data) { return check_database(data, false); }
inline Violation run_database_checked(ByteSpan data) { return check_database(data, true); }

}  // namespace tandrel::fuzz

// The libFuzzer entry point of a driver: a broken invariant is reported and ends the run as a
// crash, so the fuzzer keeps the input.
#define TANDREL_FUZZ_TARGET(body)                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {   \
    const ::tandrel::fuzz::Violation violation = body(::tandrel::ByteSpan(data, size)); \
    if (!violation.empty()) {                                                           \
      std::fprintf(stderr, "invariant broken: %s\n", violation.c_str());                \
      std::abort();                                                                     \
    }                                                                                   \
    return 0;                                                                           \
  }

