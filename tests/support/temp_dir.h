// Temporary folders for tests: one per test or per case, removed with it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mmc::test {

// /tmp/mmc-TAG-PID-N, empty and new; gone when this goes.
class TempDir {
public:
    explicit TempDir(std::string_view tag)
        : root_(std::filesystem::temp_directory_path() /
                ("mmc-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made_)))
    {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string path(std::string_view name) const { return (root_ / name).string(); }

private:
    std::filesystem::path root_;
    static inline int made_ = 0;
};

// /tmp/mmc-TAG-PID-NAME: a file of this process's, left to the test to remove.
inline std::string tempFile(std::string_view tag, std::string_view name)
{
    return (std::filesystem::temp_directory_path() /
            ("mmc-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::string(name)))
        .string();
}

// A test with a folder of its own, named after the test, removed after it.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("mmc-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

} // namespace mmc::test
