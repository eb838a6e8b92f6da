// Compresses arbitrary data at memory digit 0 and requires that it restores
// byte for byte and that a second compression writes the same archive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/archive.h"

namespace {

std::vector<uint8_t> compress(const uint8_t* data, std::size_t size) {
    zubrix::detail::ByteReader in(data, size);
    std::vector<uint8_t> archive;
    zubrix::detail::ByteWriter out(archive);
    if (zubrix::detail::compressStream(in, out, '0', static_cast<int64_t>(size)).status != zubrix::detail::RunStatus::ok)
        std::abort();
    return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> archive = compress(data, size);

    zubrix::detail::ByteReader in(archive.data(), archive.size());
    zubrix::detail::ArchiveHeader header;
    if (zubrix::detail::readArchiveHeader(in, header).status != zubrix::detail::RunStatus::ok) std::abort();
    if (header.digit != '0' || static_cast<std::size_t>(header.size) != size) std::abort();
    std::vector<uint8_t> restored;
    zubrix::detail::ByteWriter out(restored);
    if (zubrix::detail::decompressStream(in, out, header).status != zubrix::detail::RunStatus::ok) std::abort();
    // The decoder uses up the archive exactly: nothing follows the last block,
    // and an empty file's one empty block is read to check the end.
    if (in.position() != static_cast<int64_t>(archive.size())) std::abort();
    if (restored != std::vector<uint8_t>(data, data + size)) std::abort();

    if (compress(data, size) != archive) std::abort();
    return 0;
}
