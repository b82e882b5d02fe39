// A private temporary directory for one test, removed with everything in it
// when the test ends.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace keb::test {

// Owns the directory from construction to destruction; copying is disabled because two owners
// would both remove it.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X's in place, so
        // afterwards tmpl holds the real path.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/keb-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing from the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    std::string file(const std::string &name) const { return *this / name; }

    // Whole-file helpers for fixtures.
    void write(const std::string &name, const std::string &bytes) const {
        // The temporary stream closes at the end of the statement, so a program started next finds
        // the bytes in the file.
        std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
    }
    void write(const std::string &name, const std::vector<uint8_t> &bytes) const {
        std::ofstream(file(name), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

}  // namespace keb::test
