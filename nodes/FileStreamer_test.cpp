// "FileStreamer" through the real Primekit.so: what a node's stream holds
// for files of many shapes and block sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using namespace std::string_literals;
using Testing::Chain;
using Testing::readBlocks;
using Testing::settings;
using Testing::TempFile;

// A FileStreamer of `filename` in blocks of `blocksize` bytes into a
// Discard, whose input the test walks itself.
Chain fileIntoDiscard(Testing::TestHost& host, const std::string& filename,
                      std::int32_t blocksize = 4) {
  return {host, "FileStreamer", settings({{"filename", filename}, {"blocksize", blocksize}}),
          "Discard"};
}

// A binary file holding line ends, the DOS end-of-file byte and zero bytes.
std::string binaryContent() {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 37) % 256);
  bytes += "\r\n\x1a"s + '\0' + "tail\r\n\r"s + '\0';
  return bytes;
}

struct StreamCase {
  const char* name;
  std::string content;
  std::int32_t blocksize;
};

class FileStreamerBlocks : public ::testing::TestWithParam<StreamCase> {
 protected:
  Testing::TestHost host;
};

TEST_P(FileStreamerBlocks, AreTheFileInOrderWithOneShortOrEmptyLast) {
  const StreamCase& c = GetParam();
  const TempFile file(c.content);
  Chain chain = fileIntoDiscard(host, file.path(), c.blocksize);
  const std::vector<std::string> blocks = readBlocks(*chain.sink().inputs[0]);

  const std::size_t size = c.content.size();
  const auto blocksize = static_cast<std::size_t>(c.blocksize);
  ASSERT_EQ(blocks.size(), size / blocksize + 1);
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t expected = i + 1 < blocks.size() ? blocksize : size % blocksize;
    EXPECT_EQ(blocks[i].size(), expected) << "block " << i;
    joined += blocks[i];
  }
  EXPECT_EQ(joined, c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileStreamerBlocks,
    ::testing::Values(
        StreamCase{"Empty_1", "", 1}, StreamCase{"Empty_4", "", 4},
        StreamCase{"Empty_Large", "", 1 << 20}, StreamCase{"OneByte_1", "x", 1},
        StreamCase{"OneByte_4", "x", 4}, StreamCase{"OneByte_Large", "x", 1 << 20},
        StreamCase{"Eight_1", "01234567", 1}, StreamCase{"Eight_4", "01234567", 4},
        StreamCase{"Eight_9", "01234567", 9}, StreamCase{"Eight_Large", "01234567", 1 << 20},
        StreamCase{"Ten_1", "0123456789", 1}, StreamCase{"Ten_4", "0123456789", 4},
        StreamCase{"Ten_11", "0123456789", 11}, StreamCase{"Ten_Large", "0123456789", 1 << 20},
        StreamCase{"Binary_1", binaryContent(), 1}, StreamCase{"Binary_4", binaryContent(), 4},
        StreamCase{"Binary_Larger", binaryContent(), 6000},
        StreamCase{"Binary_Large", binaryContent(), 1 << 20},
        StreamCase{"Binary_Odd", binaryContent(), 333}),
    [](const auto& test) { return test.param.name; });

// A source that cannot be read is an error, not an empty stream: the node's
// run (which opens the file and reads the first block) fails, naming the
// file and the system's reason.
TEST(FileStreamer, ASourceThatCannotBeReadFailsTheRun) {
  Testing::TestHost host;
  struct Case {
    std::string filename;
    std::string failure;
  };
  for (const Case& c : {
           Case{"/nonexistent/file.bin",
                R"(cannot open "/nonexistent/file.bin": No such file or directory)"},
           Case{"", R"(cannot open "": No such file or directory)"},
           Case{"/tmp", R"(cannot read "/tmp": Is a directory)"},
           // Its first page is not mapped: reading it fails with EIO.
           Case{"/proc/self/mem", R"(cannot read "/proc/self/mem": Input/output error)"},
       }) {
    SCOPED_TRACE(c.filename);
    try {
      Chain chain = fileIntoDiscard(host, c.filename);
      ADD_FAILURE() << "the run did not fail";
    } catch (const Host::RunError& error) {
      EXPECT_EQ(error.what(), "node \"source\" (FileStreamer): run threw: " + c.failure);
    }
  }
}

TEST(FileStreamer, AfterTheEndTheFileIsNotReadAgain) {
  Testing::TestHost host;
  const TempFile file("abcdef");
  Chain chain = fileIntoDiscard(host, file.path());
  CVPIterator_& input = *chain.sink().inputs[0];
  EXPECT_EQ(readBlocks(input), (std::vector<std::string>{"abcd", "ef"}));
  std::ofstream(file.path(), std::ios::app) << "more bytes";
  CheckControl::resetHostCalls();
  EXPECT_TRUE(readBlocks(input).empty());
  EXPECT_EQ(CheckControl::callCount("ByteBlock::ByteBlock"), 0u);
}

// A short or empty last block whose shortening failed is read once more by
// the next step, whole: the bytes read from the file are kept.
TEST(FileStreamer, ALastBlockWhoseShorteningFailedComesWithTheNextStep) {
  Testing::TestHost host;
  for (const auto& [content, last] : {std::pair{"abcdef"s, "ef"s}, std::pair{"abcd"s, ""s}}) {
    SCOPED_TRACE(content);
    const TempFile file(content);
    Chain chain = fileIntoDiscard(host, file.path());
    CVPIterator_& input = *chain.sink().inputs[0];
    CheckControl::resetHostCalls();
    CheckControl::failCall("ByteBlock::resize", 1, CVP_ERROR_OUT_OF_MEMORY);
    EXPECT_THROW(readBlocks(input), std::bad_alloc);
    EXPECT_EQ(readBlocks(input), (std::vector<std::string>{last}));
    EXPECT_EQ(CheckControl::callCount("ByteBlock::resize"), 2u);
  }
}

// Two failures in a row: the shortening fails, and then the move that takes
// the kept block back fails too. The block stays kept (it is never grown
// over bytes that were not read), that read fails, and the next one gets it.
TEST(FileStreamer, AKeptBlockWhoseMoveFailsStaysKept) {
  Testing::TestHost host;
  const TempFile file("abcdef");
  Chain chain = fileIntoDiscard(host, file.path());
  CVPIterator_& input = *chain.sink().inputs[0];
  CheckControl::resetHostCalls();
  CheckControl::failCall("ByteBlock::resize", 1, CVP_ERROR_OUT_OF_MEMORY);
  EXPECT_THROW(readBlocks(input), std::bad_alloc);
  CheckControl::resetHostCalls();
  CheckControl::failCall("CVPmoveByteBlock", 1, CVP_ERROR_OUT_OF_MEMORY);
  try {
    readBlocks(input);
    ADD_FAILURE() << "the read did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "the last block read from \"" + file.path() +
                  "\" could not be moved out of its keeping; it stays kept");
  }
  CheckControl::resetHostCalls();
  EXPECT_EQ(readBlocks(input), (std::vector<std::string>{"ef"}));
}

TEST(FileStreamer, TheOpenFileCanBeWrittenByAnotherProcess) {
  Testing::TestHost host;
  const TempFile file("0123456789");
  Chain chain = fileIntoDiscard(host, file.path());  // the run has opened the file
  const std::string command = "printf 'xyz' >> '" + file.path() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::vector<std::string> blocks = readBlocks(*chain.sink().inputs[0]);
  std::string joined;
  for (const auto& block : blocks) joined += block;
  EXPECT_EQ(joined, "0123456789xyz");  // read in sequence, after the append
}

TEST(FileStreamer, BlocksizeBelowOneIsRefusedAtCreation) {
  Testing::TestHost host;
  const TempFile file("abc");
  for (const std::int32_t blocksize : {0, -1, INT32_MIN}) {
    auto node = Host::newNode(host.nodeType("FileStreamer"), "f",
                              settings({{"filename", file.path()}, {"blocksize", blocksize}}));
    try {
      Host::createNode(*node);
      ADD_FAILURE() << "blocksize " << blocksize << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(
          std::string(error.what()),
          "setting \"blocksize\" = \"" + std::to_string(blocksize) + "\" is below the minimum 1");
    }
    EXPECT_NE(node->state, nullptr);  // the empty state stays with the host
    EXPECT_EQ(Host::destroyNode(*node), CVP_SUCCESS);
  }
}

TEST(FileStreamer, SettingsThatCannotBeReadLeaveTheCreateCallback) {
  Testing::TestHost host;
  auto node = Host::newNode(host.nodeType("FileStreamer"), "f", settings({{"blocksize", 4}}));
  EXPECT_THROW(Host::createNode(*node), std::invalid_argument);  // no "filename"
  EXPECT_EQ(Host::destroyNode(*node), CVP_SUCCESS);
}

}  // namespace
}  // namespace Corvel
