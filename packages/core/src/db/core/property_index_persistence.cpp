/*
 * Flattens the property indexes into one byte string, cuts it into chunks spread over a linked
 * chain of pages, and puts both back together on reading. Writing runs from encode through the
 * choice of pages to a loop that fills them; reading runs from read_chain, which follows the
 * links, to decode_indexes, which parses the joined bytes. The append and read helpers mirror each
 * other field by field, so a change to one side needs the same change on the other. No state is
 * kept between calls: everything lives in the pager's pages and in the values passed along.
 */
#include "db/core/property_index_persistence.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "util/log.h"

namespace tandrel::db {

namespace {

constexpr std::uint8_t kMagic[4] = {'P', 'I', 'D', 'X'};
// Compared for equality when decoding, so a change to the byte layout needs a new number here or
// old data would be misread.
constexpr std::uint16_t kVersion = 1;
// Chunk length and next-page link in front of each chunk, the checksum trailer behind it.
constexpr std::size_t kChainPageOverhead = 12;

// These tags are stored in the pages; renumbering one would change the meaning of data already
// written.
constexpr std::uint8_t kTypeBool = 1;
constexpr std::uint8_t kTypeInt = 2;
constexpr std::uint8_t kTypeString = 3;

// A 4-byte length and then the raw bytes, so "ab" takes 6 bytes and an empty text takes 4.
void append_text(Bytes& out, std::string_view text) {
  append_u32(out, std::uint32_t(text.size()));
  append_bytes(out, text);
}

// One tag byte, then a payload whose size follows from the tag: 2 bytes in all for a bool, 9 for
// an int, 5 plus the text for a string.
void append_value(Bytes& out, const IndexableValue& value) {
  switch (value.kind()) {
    case IndexableValue::Kind::Bool:
      append_u8(out, kTypeBool);
      append_u8(out, value.as_bool() ? 1 : 0);
      break;
    case IndexableValue::Kind::Int:
      append_u8(out, kTypeInt);
      // The cast keeps the bit pattern, so -1 is stored as 2^64 - 1 and the cast in read_value
      // turns it back into -1.
      append_u64(out, std::uint64_t(value.as_int()));
      break;
    case IndexableValue::Kind::String:
      append_u8(out, kTypeString);
      append_text(out, value.as_string());
      break;
  }
}

// A length-prefixed UTF-8 text; the two texts name the shortfall of the length and of the data.
Result<std::string> read_text(ByteReader& reader, const char* short_length, const char* short_data,
                              const char* bad_utf8) {
  auto length = reader.u32();
  if (!length) return GraphError::corruption(short_length);
  // A stored length beyond the bytes left fails here, before any string is built from it.
  auto data = reader.take(*length);
  if (!data) return GraphError::corruption(short_data);
  if (!is_valid_utf8(*data)) return GraphError::corruption(bad_utf8);
  return std::string(as_text(*data));
}

Result<IndexableValue> read_value(ByteReader& reader) {
  auto type = reader.u8();
  if (!type) return GraphError::corruption("truncated indexable value type");
  switch (*type) {
    case kTypeBool: {
      auto v = reader.u8();
      if (!v) return GraphError::corruption("truncated bool value");
      // Any nonzero byte counts as true, although append_value writes only 0 or 1.
      return IndexableValue::Bool(*v != 0);
    }
    case kTypeInt: {
      auto v = reader.u64();
      if (!v) return GraphError::corruption("truncated int value");
      return IndexableValue::Int(std::int64_t(*v));
    }
    case kTypeString: {
      TRY_ASSIGN(auto text, read_text(reader, "truncated string length", "truncated string data",
                                      "invalid UTF-8 in string value"));
      return IndexableValue::String(std::move(text));
    }
    // An unknown tag gives no payload size, so there is no way to step over the value and go on
    // with the next one.
    default:
      return GraphError::corruption("invalid indexable value type " + std::to_string(*type));
  }
}

// With `keep` unset the ids are checked and passed over, and the set stays empty.
Result<IdSet> read_ids(ByteReader& reader, bool keep) {
  auto count = reader.u32();
  if (!count) return GraphError::corruption("truncated node count");
  // Refused before the loop so that a huge stored count costs nothing.
  if (std::uint64_t(*count) * 8 > reader.remaining()) return GraphError::corruption("truncated node id");
  // The check above widens the count first because 0x20000000 * 8 would wrap to 0 in 32 bits. A
  // count of 3 needs 24 bytes; with 20 left it is refused.
  IdSet ids;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Read without a test because the size check has already made sure of 8 bytes per id. It is
    // read even when not kept, so that the reader ends up at the next value.
    const std::uint64_t id = *reader.u64();
    if (keep) ids.insert(id);
  }
  return ids;
}

// The decoder of both forms: with `keep_sets` unset every index comes back empty, after the
// same checks.
Result<PropertyIndexes> decode_indexes(ByteSpan bytes, bool keep_sets) {
  // Magic (4), version (2) and index count (4) make 10 bytes, which is why the version and count
  // below are dereferenced without a test.
  if (bytes.size() < 10) return GraphError::corruption("property index data too short");
  if (!std::equal(kMagic, kMagic + 4, bytes.begin())) return GraphError::corruption("invalid property index magic");
  ByteReader reader(bytes.subspan(4));
  const std::uint16_t version = *reader.u16();
  if (version != kVersion) {
    return GraphError::corruption("unsupported property index version " + std::to_string(version));
  }
  // Nothing is reserved from this number: a count larger than the data fails at the first label
  // that is missing.
  const std::uint32_t count = *reader.u32();

  PropertyIndexes indexes;
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(auto label, read_text(reader, "truncated property index label", "truncated property index label data",
                                     "invalid UTF-8 in label"));
    TRY_ASSIGN(auto key, read_text(reader, "truncated property key", "truncated property key data",
                                   "invalid UTF-8 in property key"));
    auto value_count = reader.u32();
    if (!value_count) return GraphError::corruption("truncated entry count");
    PropertyIndex index;
    for (std::uint32_t v = 0; v < *value_count; ++v) {
      TRY_ASSIGN(auto value, read_value(reader));
      TRY_ASSIGN(auto ids, read_ids(reader, keep_sets));
      // Value and ids have been consumed by now, so the reader stands at the next entry although
      // nothing is stored.
      if (!keep_sets) continue;
      // A repeated value replaces the earlier entry; an empty set is no entry at all.
      if (ids.empty()) {
        // The erase matters for repeats: value 5 with ids {1, 2} followed by value 5 with no ids
        // leaves no entry for 5.
        index.erase(value);
      } else {
        index.insert_or_assign(std::move(value), std::move(ids));
      }
    }
    // Reached without sets too, which is how decode_pairs yields its pairs. For a repeated pair
    // the later index replaces the earlier one whole.
    indexes.insert_or_assign(PropertyIndexKey{std::move(label), std::move(key)}, std::move(index));
  }
  return indexes;
}

}  // namespace

// The returned reader holds a reference to the pager, so it must not outlive it, and its spans
// point into the cached page rather than a copy.
PageReader cache_reader(pager::Pager& pager) {
  return [&pager](PageId id) -> Result<ByteSpan> {
    TRY_ASSIGN(pager::Page * page, pager.fetch_page(id));
    return ByteSpan(page->data);
  };
}

Bytes PropertyIndexSerializer::encode(const PropertyIndexes& indexes) {
  // Sorted so that the same indexes always give the same bytes.
  std::vector<const PropertyIndexes::value_type*> ordered;
  ordered.reserve(indexes.size());
  for (const auto& entry : indexes) ordered.push_back(&entry);
  // serialize_indexes depends on this order: it compares new chunks with the bytes already in the
  // pages, and shuffled indexes would make unchanged pages look changed.
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->first < b->first; });

  Bytes out;
  append_bytes(out, ByteSpan(kMagic, 4));
  append_u16(out, kVersion);
  append_u32(out, std::uint32_t(ordered.size()));
  for (const auto* entry : ordered) {
    append_text(out, entry->first.first);
    append_text(out, entry->first.second);
    // Each count goes in front of what it counts, since the decoder has no end markers to look
    // for.
    append_u32(out, std::uint32_t(entry->second.size()));
    for (const auto& [value, ids] : entry->second) {
      append_value(out, value);
      append_u32(out, std::uint32_t(ids.size()));
      for (NodeId id : ids) append_u64(out, id);
    }
  }
  return out;
}

Result<PropertyIndexes> PropertyIndexSerializer::decode(ByteSpan bytes) { return decode_indexes(bytes, true); }

Result<PropertyIndexes> PropertyIndexSerializer::decode_pairs(ByteSpan bytes) { return decode_indexes(bytes, false); }

Result<SerializedIndexes> PropertyIndexSerializer::serialize_indexes(pager::Pager& pager,
                                                                     const PropertyIndexes& indexes) {
  return serialize_indexes(pager, indexes, [&pager] { return pager.allocate_page(); });
}

Result<SerializedIndexes> PropertyIndexSerializer::serialize_indexes(pager::Pager& pager,
                                                                     const PropertyIndexes& indexes,
                                                                     const std::function<Result<PageId>()>& take_page) {
  // With no pages to reuse, each page comes from take_page and each one is written.
  return serialize_indexes(pager, indexes, take_page, {});
}

Result<SerializedIndexes> PropertyIndexSerializer::serialize_indexes(pager::Pager& pager,
                                                                     const PropertyIndexes& indexes,
                                                                     const std::function<Result<PageId>()>& take_page,
                                                                     const std::vector<PageId>& reuse) {
  SerializedIndexes result;
  if (indexes.empty()) return result;

  const Bytes data = encode(indexes);
  const std::size_t page_size = pager.page_size();
  // Tested before the subtraction below, which is unsigned and would wrap to a huge chunk size.
  if (page_size <= kChainPageOverhead) {
    return GraphError::invalid_argument("page size too small for property index pages");
  }
  // With 4096-byte pages a chunk holds 4084 bytes, so 10000 bytes need (10000 + 4083) / 4084 = 3
  // pages, the last one holding 1832.
  const std::size_t chunk = page_size - kChainPageOverhead;
  const std::size_t needed = (data.size() + chunk - 1) / chunk;
  if (needed == 0) return GraphError::corruption("no pages needed for property indexes");

  // If 3 pages are needed and 5 are offered, the first 3 are kept and 2 go to `unused`; if only 2
  // are offered, one more is taken.
  const std::size_t reused = std::min(needed, reuse.size());
  result.pages.assign(reuse.begin(), reuse.begin() + std::ptrdiff_t(reused));
  result.unused.assign(reuse.begin() + std::ptrdiff_t(reused), reuse.end());
  // The whole page list is settled before any chunk is written, because each page stores the id of
  // its successor. A failing take_page therefore leaves the chunks of the reused chain as they
  // were.
  for (std::size_t j = reused; j < needed; ++j) {
    TRY_ASSIGN(PageId id, take_page());
    result.pages.push_back(id);
  }
  for (std::size_t j = 0; j < needed; ++j) {
    const std::size_t start = j * chunk;
    const std::size_t length = std::min(chunk, data.size() - start);
    // 0 ends the chain, as read_chain expects.
    const PageId next = j + 1 < needed ? result.pages[j + 1] : 0;
    const ByteSpan part = ByteSpan(data).subspan(start, length);
    TRY_ASSIGN(pager::Page * page, pager.fetch_page(result.pages[j]));
    MutableByteSpan bytes(page->data);
    // Leaves out the checksum trailer, which is neither compared nor filled here.
    const MutableByteSpan body = bytes.first(bytes.size() - pager::kChecksumSize);
    // Between two checkpoints most of a large index keeps its bytes: a page that still holds
    // its part costs no log frame and no write into the file.
    if (j < reused && get_u32(bytes, 0) == length && get_u32(bytes, 4) == next &&
        std::equal(part.begin(), part.end(), body.begin() + 8) &&
        std::all_of(body.begin() + 8 + std::ptrdiff_t(length), body.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    // Clears what a longer earlier chunk left behind; the comparison above also expects zeros
    // after the chunk when this page is reused.
    std::fill(body.begin(), body.end(), std::uint8_t(0));
    put_u32(bytes, 0, std::uint32_t(length));
    put_u32(bytes, 4, next);
    std::copy(part.begin(), part.end(), bytes.begin() + 8);
    page->dirty = true;
    result.written.push_back(result.pages[j]);
  }
  // `pages` cannot be empty here, since at least one page was needed.
  result.first_page = result.pages.front();
  result.count = std::uint32_t(indexes.size());
  log::emit(log::Level::Info, log::kTargetPropertyIndexPersistence, "Serialized property indexes",
            {{"count", result.count}, {"root_page", result.first_page}, {"size_bytes", data.size()}});
  return result;
}

// Appends to `out` without clearing it, so callers pass in a fresh one. A `first` of 0 succeeds
// with nothing added.
Status PropertyIndexSerializer::read_chain(PageId first, std::uint64_t page_count, std::size_t page_size,
                                           const PageReader& read, bool gather, ChainContents& out) {
  std::unordered_set<PageId> seen;
  for (PageId id = first; id != 0;) {
    // Each page may appear once and must exist, so the walk ends after page_count steps at most.
    if (id >= page_count) {
      return GraphError::corruption("property index chain leaves the file at page " + std::to_string(id));
    }
    // Catches loops: in a chain 5, 7, 5 the second 5 fails before it is read again.
    if (!seen.insert(id).second) {
      return GraphError::corruption("property index chain repeats page " + std::to_string(id));
    }
    TRY_ASSIGN(ByteSpan bytes, read(id));
    if (bytes.size() < std::max(page_size, kChainPageOverhead)) {
      return GraphError::corruption("property index page " + std::to_string(id) + " is short");
    }
    // Recorded before the chunk length is judged, so a page with a bad length is still listed.
    out.pages.push_back(id);
    if (gather) {
      const std::uint32_t length = get_u32(bytes, 0);
      // For 4096-byte pages the limit is 4084, so a chunk starting at byte 8 ends by byte 4092,
      // ahead of the trailer.
      if (length > page_size - kChainPageOverhead) {
        return GraphError::corruption("invalid chunk length in property index page");
      }
      append_bytes(out.data, bytes.subspan(8, length));
    }
    id = get_u32(bytes, 4);
  }
  return ok_status();
}

Result<std::vector<PageId>> PropertyIndexSerializer::collect_old_pages(pager::Pager& pager, PageId first) {
  ChainContents chain;
  TRY_STATUS(read_chain(first, pager.page_count(), pager.page_size(), cache_reader(pager), false, chain));
  // The move is spelled out because a member of a local is not moved implicitly on return and
  // would be copied.
  return std::move(chain.pages);
}

std::vector<PageId> PropertyIndexSerializer::walkable_pages(pager::Pager& pager, PageId first) {
  ChainContents chain;
  // The status is dropped on purpose: the pages found before a fault are already in `chain`.
  static_cast<void>(read_chain(first, pager.page_count(), pager.page_size(), cache_reader(pager), false, chain));
  return std::move(chain.pages);
}

Result<PropertyIndexes> PropertyIndexSerializer::deserialize_indexes(pager::Pager& pager, PageId first,
                                                                     bool with_sets) {
  // Answered before decoding, which would refuse zero bytes as too short.
  if (first == 0) return PropertyIndexes{};
  ChainContents chain;
  TRY_STATUS(read_chain(first, pager.page_count(), pager.page_size(), cache_reader(pager), true, chain));
  log::emit(log::Level::Debug, log::kTargetPropertyIndexPersistence, "Read property index data",
            {{"pages_read", chain.pages.size()}, {"total_bytes", chain.data.size()}});
  // Decoding waits for the joined bytes because chunks are cut by size alone, so a text or an id
  // may straddle two pages.
  TRY_ASSIGN(auto indexes, decode_indexes(chain.data, with_sets));
  log::emit(log::Level::Info, log::kTargetPropertyIndexPersistence, "Deserialized property indexes",
            {{"count", indexes.size()}});
  return indexes;
}

}  // namespace tandrel::db
