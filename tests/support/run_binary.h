// Runs the built mmc-bench program with arguments and standard input, and
// returns its exit code and output. Tests skip when it was not built.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace mmc::test {

struct RunResult {
    int exitCode = -1; // -1: did not exit normally
    std::string out;
    std::string err;
};

inline std::string binaryPath()
{
    const char* p = std::getenv("MMC_BENCH_BINARY");
    return p ? p : "";
}

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts the program with standard input, output and error on these files;
// returns its pid.
inline pid_t spawnBinary(const std::vector<std::string>& args, const std::string& in, const std::string& out,
                         const std::string& err, const std::vector<std::string>& env = {})
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(in.c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout) ||
            !freopen(err.c_str(), "wb", stderr))
            _exit(127);
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        const std::string bin = binaryPath();
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

inline RunResult runBinary(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::string>& env = {})
{
    char dir[] = "/tmp/mmc-run-XXXXXX";
    const std::string d = mkdtemp(dir);
    const std::string in = d + "/in", out = d + "/out", err = d + "/err";
    std::ofstream(in, std::ios::binary) << input;
    RunResult r;
    const pid_t pid = spawnBinary(args, in, out, err, env);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    r.out = slurp(out);
    r.err = slurp(err);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(d.c_str());
    return r;
}

// The log lines of the last press in script output.
inline std::vector<std::string> lastLog(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        if (line.starts_with("press: "))
            lines.clear();
        else if (line.starts_with("log: "))
            lines.push_back(line.substr(5));
    }
    return lines;
}

// A test of the built program with a temporary folder of its own; skips
// when the program was not built.
class BinaryTest : public FolderTest {
protected:
    void SetUp() override
    {
        if (binaryPath().empty())
            GTEST_SKIP() << "mmc-bench was not built";
        FolderTest::SetUp();
    }
};

} // namespace mmc::test
