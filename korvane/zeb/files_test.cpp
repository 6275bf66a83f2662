/*
 * Tests the file helpers of files.hpp and ZebConfig against a fresh temporary directory per test,
 * with "data" inside it as the data directory. The checks cover byte-exact replacement of content
 * containing a NUL and a 0xff byte, the resulting 0600 mode, and that no temporary file remains
 * after success or failure. They also cover which code and path each error names, and what
 * emptying directories removes and keeps. One test runs in a child process under a file-size limit
 * to make a write fail.
 */
#include "korvane/zeb/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "korvane/zeb/config.hpp"

namespace korvane::zeb {
namespace {

namespace fs = std::filesystem;

// Calls with an fs::path choose this exact match over the library's read_file, which takes a
// std::string and returns an expected.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode with truncation keeps bytes such as NUL unchanged. The temporary stream flushes
  // and closes at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Hidden names are listed too, so a leftover ".zeb.conf.XXXXXX" file would show up in the set
// comparisons.
std::set<std::string> names(const fs::path& directory) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory))
    out.insert(entry.path().filename().string());
  return out;
}

// The mask drops the file-type bits and keeps only permissions, so 0600 compares directly.
fs::perms mode(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

class ZebFiles : public ::testing::Test {
 protected:
  // mkdtemp makes a unique directory for each test, so no two tests share paths. The ASSERT ends
  // the setup when mkdtemp fails.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directory(data());
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path data() const { return root / "data"; }

  fs::path root;
};

// The length is given because the literal contains a NUL: 23 bytes of the first line, the NUL,
// "binary ", the 0xff byte, " tail" and the newline make 38. Without the count the string would
// end at the NUL.
const std::string kContent("listen_addresses = '*'\n\0binary \xff tail\n", 38);

// Giving the old file mode 0644 shows that the replaced file's 0600 comes from the temporary file,
// not from the target.
TEST_F(ZebFiles, TheConfigurationIsReplacedByABytewiseCopyForTheOwnerOnly) {
  write_file(data() / "zeb.conf", "old");
  fs::permissions(data() / "zeb.conf", fs::perms(0644));
  ASSERT_TRUE(overwrite_with_master_config(data(), kContent).has_value());
  EXPECT_EQ(read_file(data() / "zeb.conf"), kContent);
  EXPECT_EQ(mode(data() / "zeb.conf"), fs::perms(0600));
  EXPECT_EQ(names(data()), std::set<std::string>{"zeb.conf"});

  write_file(root / "template_hba.conf", kContent);
  ASSERT_TRUE(overwrite_with_korvane_hba(data(), root / "template_hba.conf").has_value());
  EXPECT_EQ(read_file(data() / "zeb_hba.conf"), kContent);
  EXPECT_EQ(mode(data() / "zeb_hba.conf"), fs::perms(0600));
  EXPECT_EQ(names(data()), (std::set<std::string>{"zeb.conf", "zeb_hba.conf"}));
}

// A missing source fails at open with ENOENT. A directory opens but fails at its first read with
// EISDIR, after the temporary file exists. In both cases the names check shows that only the old
// file remains.
TEST_F(ZebFiles, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  write_file(data() / "zeb_hba.conf", "kept");
  fs::create_directory(root / "a_directory");
  struct Case {
    const char* what;
    std::string source;  // of the access file
    int code;
    std::string path;
  };
  const Case cases[] = {
      {"source missing", root / "missing", ENOENT, root / "missing"},
      {"source unreadable", root / "a_directory", EISDIR, root / "a_directory"},
  };
  for (const auto& c : cases) {
    auto replaced = overwrite_with_korvane_hba(data(), c.source);
    ASSERT_FALSE(replaced.has_value()) << c.what;
    EXPECT_EQ(replaced.error().code(), c.code) << c.what;
    EXPECT_EQ(replaced.error().path(), c.path) << c.what;
    EXPECT_EQ(read_file(data() / "zeb_hba.conf"), "kept") << c.what;
    EXPECT_EQ(names(data()), std::set<std::string>{"zeb_hba.conf"}) << c.what;
  }

  // A target that cannot be replaced: the rename fails.
  fs::create_directories(data() / "zeb.conf" / "inside");
  auto renamed = overwrite_with_master_config(data(), kContent);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().path(), data() / "zeb.conf");
  EXPECT_TRUE(fs::is_directory(data() / "zeb.conf" / "inside"));
  EXPECT_EQ(names(data()), (std::set<std::string>{"zeb.conf", "zeb_hba.conf"}));

  // There is no directory to create the temporary file in, so mkostemp fails with ENOENT.
  auto nowhere = overwrite_with_master_config(root / "missing", kContent);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().code(), ENOENT);
}

// Run in a child process whose files may not grow past 1 KiB; exits with 0 when a write that
// fails names the temporary file and leaves the target as it was.
void write_past_the_size_limit(const fs::path& data) {
  // Without ignoring SIGXFSZ, exceeding the limit would kill the child; ignored, the write fails
  // with EFBIG instead. The limit stays within the child that EXPECT_EXIT forks.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{1024, 1024};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The 64 KiB of content meets the 1 KiB limit: a short write stores what fits, and the next
  // write for the rest fails with EFBIG, naming the temporary file.
  auto written = overwrite_with_master_config(data, std::string(65536, 'x'));
  if (written) {
    std::fprintf(stderr, "the write did not fail\n");
    std::exit(1);
  }
  // The text goes to stderr so that EXPECT_EXIT's pattern can match it.
  std::fprintf(stderr, "%s\n", written.error().text().c_str());
  const bool ok = written.error().code() == EFBIG &&
                  written.error().path().starts_with((data / ".zeb.conf.").string()) &&
                  read_file(data / "zeb.conf") == "kept" &&
                  names(data) == std::set<std::string>{"zeb.conf"};
  std::exit(ok ? 0 : 1);
}

TEST_F(ZebFiles, AFailedWriteNamesTheTemporaryFile) {
  write_file(data() / "zeb.conf", "kept");
  // The pattern escapes the parentheses and dots and matches the temporary file only up to its
  // stem, since the rest of the name is random.
  EXPECT_EXIT(write_past_the_size_limit(data()), ::testing::ExitedWithCode(0),
              "File too large \\(os error 27\\) at path \".*/data/\\.zeb\\.conf\\.");
}

// read_cfg appends "data/zeb.conf" to config.path and returns the bytes unchanged, NUL included.
TEST_F(ZebFiles, ReadCfgReadsTheTemplateAsBytes) {
  ZebConfig config;
  config.path = root / "zeb";
  fs::create_directories(root / "zeb" / "data");
  write_file(root / "zeb" / "data" / "zeb.conf", kContent);
  EXPECT_EQ(config.read_cfg(), kContent);

  config.path = root / "elsewhere";
  auto missing = config.read_cfg();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(core::chain_text(missing.error()),
            "error reading database configuration: " + (root / "elsewhere/data/zeb.conf").string() +
                "\nCaused by:\n  -> No such file or directory (os error 2)");
}

TEST_F(ZebFiles, DeleteStashelWalEmptiesTheDirectoryOfFiles) {
  ZebConfig config;
  config.backup_path = root / "backup";
  EXPECT_TRUE(config.delete_stashel_wal().has_value());  // no "wal": nothing to do

  fs::create_directories(root / "backup" / "wal");
  for (const char* name : {"000000010000000000000001", "000000010000000000000002", ".partial"})
    write_file(root / "backup" / "wal" / name, "wal");
  ASSERT_TRUE(config.delete_stashel_wal().has_value());
  EXPECT_TRUE(fs::is_directory(root / "backup" / "wal"));
  EXPECT_TRUE(fs::is_empty(root / "backup" / "wal"));

  // A subdirectory among the files makes the call fail with DeleteWal, and the subdirectory is
  // still there afterwards.
  fs::create_directories(root / "backup" / "wal" / "subdirectory");
  auto failed = config.delete_stashel_wal();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Kind::DeleteWal);
  EXPECT_TRUE(fs::is_directory(root / "backup" / "wal" / "subdirectory"));
}

TEST_F(ZebFiles, EmptyingTheDataDirectoryKeepsItAndWhatItsLinksNameElsewhere) {
  // A data directory as a server leaves it, its WAL directory a link to another disk.
  fs::create_directories(data() / "base" / "1");
  write_file(data() / "base" / "1" / "1259", "table");
  write_file(data() / "zeb.conf", "port = 5432\n");
  write_file(data() / ".hidden", "x");
  fs::create_directories(root / "wal-disk");
  write_file(root / "wal-disk" / "000000010000000000000001", "wal");
  fs::create_directory_symlink(root / "wal-disk", data() / "pg_wal");

  // The hidden file and the pg_wal link go with everything else, while the file in the directory
  // the link points to survives.
  ASSERT_TRUE(empty_data_directory(data().string()).has_value());
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
  EXPECT_EQ(read_file(root / "wal-disk" / "000000010000000000000001"), "wal");

  auto missing = empty_data_directory((root / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().path(), (root / "absent").string());

  // An entry that cannot be removed is named; a directory without write permission keeps it.
  if (::geteuid() != 0) {
    fs::create_directories(data() / "locked");
    write_file(data() / "locked" / "file", "x");
    // Read and execute without write let the directory be listed, but "file" inside it cannot be
    // unlinked, which gives EACCES.
    fs::permissions(data() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = empty_data_directory(data().string());
    // Permissions are restored before the ASSERT can end the test, so TearDown can still remove
    // the directory.
    fs::permissions(data() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code(), EACCES);
  }
}

}  // namespace
}  // namespace korvane::zeb
