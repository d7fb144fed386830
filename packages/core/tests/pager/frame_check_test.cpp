#include "pager/frame_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pager/pager.h"

namespace tandrel::pager {
namespace {

// One frame of a scripted log: a page frame of `page` in `tx`, or (commit) its commit frame.
struct F {
  TxId tx;
  bool commit = false;
  PageId page = 0;
  std::uint32_t flag_override = 0xFFFFFFFF;  // a raw commit flag, when the case damages it
  bool payload_override = false;             // a commit frame with payload bytes, or a page
                                             // frame with the payload of the other kind
};

F page(TxId tx, PageId id) { return F{tx, false, id}; }
F commit(TxId tx) { return F{tx, true, 0}; }

Bytes header_image() {
  Bytes image(kPageSize, 0);
  std::memcpy(image.data(), "KELVANE", 8);
  put_u16(image, 8, 1);
  return image;
}

// How many frames of `frames` are accepted before the first refusal, beside a file of
// `file_pages` pages that holds its header.
std::size_t accepted(const std::vector<F>& frames, std::uint64_t file_pages = 4) {
  LogBounds bounds;
  bounds.file_pages = file_pages;
  bounds.header_page = header_image();
  FrameCheck check(bounds);
  std::size_t n = 0;
  for (const F& f : frames) {
    FrameHeader header{f.page, std::uint32_t(n + 1), 0, f.tx, f.commit ? 1u : 0u};
    if (f.flag_override != 0xFFFFFFFF) header.flag = f.flag_override;
    Bytes payload = f.commit ? Bytes(kPageSize, 0) : f.page == 0 ? header_image() : Bytes(kPageSize, 0x5A);
    if (f.payload_override) payload = f.commit ? Bytes(kPageSize, 0x5A) : f.page == 0 ? Bytes(kPageSize, 0x5A) : header_image();
    if (!check.accept(header, payload)) break;
    ++n;
  }
  return n;
}

TEST(FrameCheck, AcceptsEveryOrderACommitCanWrite) {
  struct Case {
    const char* name;
    std::vector<F> frames;
  };
  const Case cases[] = {
      {"holes left by rolled-back transactions", {page(2, 1), commit(2), page(5, 0), commit(5), page(9, 2), commit(9)}},
      {"the checkpoint's transaction 0 between others", {page(3, 0), commit(3), page(0, 0), page(0, 1), commit(0), page(4, 0), commit(4)}},
      {"a failed checkpoint's frames, then another checkpoint", {page(0, 1), page(3, 0), commit(3), page(0, 0), commit(0)}},
      {"frames of a transaction that never committed, then a later one", {page(3, 0), page(3, 1), page(4, 0), commit(4)}},
      {"frames of a transaction that never committed at the end", {page(3, 0), commit(3), page(4, 0), page(4, 2)}},
      {"a commit retried after its sync failed", {page(3, 1), commit(3), page(3, 1), page(3, 0), commit(3), page(4, 0), commit(4)}},
      {"a commit frame without page frames", {commit(2), page(3, 0), commit(3)}},
      {"a page written twice by one transaction", {page(3, 1), page(3, 0), page(3, 1), commit(3)}},
      {"a transaction that grows the file by many pages, in any order",
       {page(3, 9), page(3, 4), page(3, 5), page(3, 6), page(3, 7), page(3, 8), page(3, 0), commit(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(c.frames), c.frames.size());
  }
}

TEST(FrameCheck, RefusesTheFirstFrameNoCommitCouldHaveWritten) {
  struct Case {
    const char* name;
    std::vector<F> frames;
    std::size_t kept;
  };
  F flag2 = page(3, 1);
  flag2.flag_override = 2;
  F commit_with_payload = commit(3);
  commit_with_payload.payload_override = true;
  F commit_with_page = commit(3);
  commit_with_page.page = 7;
  F record_as_header = page(3, 0);
  record_as_header.payload_override = true;  // page 0 whose image is no header
  F header_elsewhere = page(3, 2);
  header_elsewhere.payload_override = true;  // the header's image under another page id
  const Case cases[] = {
      {"commit flag 2", {page(2, 1), commit(2), flag2, commit(3)}, 2},
      {"commit frame with payload bytes", {page(3, 1), commit_with_payload}, 1},
      {"commit frame with a page id", {page(3, 1), commit_with_page}, 1},
      {"page 0 holding no header", {page(3, 1), record_as_header, commit(3)}, 1},
      {"the header under another page id", {page(3, 1), header_elsewhere, commit(3)}, 1},
      {"an id lower than an earlier transaction's", {page(5, 0), commit(5), page(4, 0), commit(4)}, 2},
      {"a transaction's frames split by another's", {page(5, 1), page(6, 1), page(5, 0), commit(5)}, 2},
      {"a commit frame for a transaction another one interrupted", {page(5, 1), page(6, 1), commit(5)}, 2},
      {"a commit frame moved into the next transaction's id", {page(5, 1), page(5, 0), commit(6), page(6, 0), commit(6)}, 2},
      {"a frame moved into the next transaction's id", {page(5, 1), page(6, 0), commit(5), commit(6)}, 2},
      {"a frame moved into the previous transaction's id",
       {page(4, 0), commit(4), page(4, 1), page(5, 0), commit(5)}, 3},
      {"the checkpoint's id inside a transaction", {page(5, 1), page(0, 2), page(5, 0), commit(5)}, 2},
      // Four pages in the file: a commit at frame n may have reached page 4 + n - 1.
      {"a page just past what the frames could allocate", {page(3, 7), page(3, 0), commit(3)}, 2},
      {"a page far past the file", {page(3, 1u << 30), page(3, 0), commit(3)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(c.frames), c.kept);
  }
  // The bound itself: page 4 + 3 - 1 = 6 is the last one a commit at frame 3 can have reached.
  EXPECT_EQ(accepted({page(3, 6), page(3, 0), commit(3)}), 3u);
}

}  // namespace
}  // namespace tandrel::pager
