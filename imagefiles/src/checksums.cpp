/*
 * Computes SHA-256 digests as lowercase hex, and writes and reads the text line that pairs a
 * digest with a file name. Sha256 takes data in pieces through update() and ends with hex();
 * fileSha256 runs a whole file through it, and checksumFor finds the digest to compare such a
 * result with.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "mmcbench/image_formats.h"

namespace mmc {

namespace {

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Sha256::hex()
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // This ends the digest, so hex() is called once, after the last update().
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: 0xa7 becomes "a7".
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

std::string fileSha256(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return {};
    }
    Sha256 digest;
    std::vector<char> buf(1 << 16);
    while (in) {
        // A short last read sets eof, and gcount() tells how much of the buffer is new: 70000
        // bytes come as 65536 and then 4464.
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        digest.update(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount()));
    }
    // The loop also stops on a read error; without this test the digest of a partial file would be
    // returned.
    if (!in.eof()) {
        error = "could not be read";
        return {};
    }
    return digest.hex();
}

std::string checksumLine(const std::string& hex, const std::string& path) { return hex + "  " + baseName(path) + "\n"; }

std::string checksumFor(const std::string& text, const std::string& path)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "HEX  NAME" or, binary mode, "HEX *NAME"
        if (line.size() < 66 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            continue;
        std::string name = line.substr(66);
        if (name.starts_with("./"))
            name = name.substr(2);
        // Only path loses its folder, so a listed name with a folder other than a leading "./"
        // does not match. The first match wins.
        if (name == baseName(path))
            return line.substr(0, 64);
    }
    return {};
}

} // namespace mmc
