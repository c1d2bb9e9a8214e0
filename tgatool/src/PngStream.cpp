// PngStream.cpp - a PNG's zlib stream in pieces (see PngStream.h).
//
// libdeflate compresses several times faster than zlib at the same ratio, but only whole
// streams, each ending in a block marked last. A piece other than the last is therefore made a
// part of one longer stream afterwards, the way zlib's gzjoin does: zlib's inflate walks its
// blocks (Z_BLOCK stops at each block's end) to find where the last one starts and where the
// data ends; the last-block bit is cleared, and an empty stored block brings the piece to a
// byte boundary, so that the next piece's first block can follow. Each piece is compressed
// without the others' data behind it, which costs little once a piece holds a MiB.
#include "PngStream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tgatool {

namespace {

// Filtered bytes of a piece, at least: fewer, smaller pieces would cost ratio.
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;

using Bytes = std::vector<uint8_t>;

// ---- filters

uint8_t Paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The sum of the filtered bytes as signed differences: the usual guess of which filter
// deflates best.
uint64_t Cost(const uint8_t* bytes, size_t count)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i] < 128 ? bytes[i] : 256u - bytes[i];
    return sum;
}

struct RowFilter {
    size_t rowBytes = 0, pixelBytes = 0;
    bool adaptive = true;
    Bytes zeros, candidates[4]; // sub, up, average, Paeth

    RowFilter(size_t row, size_t pixel, bool choose) : rowBytes(row), pixelBytes(pixel), adaptive(choose)
    {
        zeros.assign(row, 0);
        if (adaptive)
            for (Bytes& candidate : candidates)
                candidate.resize(row);
    }

    // The filter type byte and the filtered row into `out`; `prior` is null for the first row.
    void Filter(const uint8_t* __restrict row, const uint8_t* prior, uint8_t* out)
    {
        if (!adaptive) {
            out[0] = 0;
            std::memcpy(out + 1, row, rowBytes);
            return;
        }
        const uint8_t* __restrict up = prior != nullptr ? prior : zeros.data();
        uint8_t* __restrict sub = candidates[0].data();
        uint8_t* __restrict vertical = candidates[1].data();
        uint8_t* __restrict average = candidates[2].data();
        uint8_t* __restrict paeth = candidates[3].data();
        const size_t n = rowBytes, bpp = std::min(pixelBytes, n);
        for (size_t i = 0; i < bpp; ++i) {
            sub[i] = row[i];
            average[i] = static_cast<uint8_t>(row[i] - (up[i] >> 1));
            paeth[i] = static_cast<uint8_t>(row[i] - up[i]);
        }
        for (size_t i = bpp; i < n; ++i) {
            sub[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
            average[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + up[i]) >> 1));
            paeth[i] = static_cast<uint8_t>(row[i] - Paeth(row[i - bpp], up[i], up[i - bpp]));
        }
        for (size_t i = 0; i < n; ++i)
            vertical[i] = static_cast<uint8_t>(row[i] - up[i]);
        const uint8_t* best = row;
        uint8_t type = 0;
        uint64_t least = Cost(row, n);
        for (uint8_t f = 0; f < 4; ++f)
            if (const uint64_t cost = Cost(candidates[f].data(), n); cost < least) {
                least = cost;
                best = candidates[f].data();
                type = static_cast<uint8_t>(f + 1);
            }
        out[0] = type;
        std::memcpy(out + 1, best, n);
    }
};

// ---- joining streams

// Makes a whole raw deflate stream a part that another stream may follow: its last block no
// longer marked last, and an empty stored block after it, which ends on a byte boundary.
bool MakeNotLast(Bytes& stream)
{
    z_stream inflater{};
    if (inflateInit2(&inflater, -15) != Z_OK)
        return false;
    inflater.next_in = stream.data();
    inflater.avail_in = static_cast<uInt>(stream.size());
    uint8_t discard[1 << 15];
    // Z_BLOCK stops after each block's end-of-block code, telling the bits of the last byte
    // read that are still unused, and whether the block was the last; the stream's end
    // comes at the call after that.
    uint64_t lastStart = 0; // bit position of the last block's header
    uint64_t used = 0;
    int unusedBits = -1;
    int status = Z_OK;
    while (status == Z_OK) {
        inflater.next_out = discard;
        inflater.avail_out = sizeof discard;
        status = inflate(&inflater, Z_BLOCK);
        if (status == Z_OK && (inflater.data_type & 128) != 0) {
            used = stream.size() - inflater.avail_in;
            const int unused = inflater.data_type & 7;
            if ((inflater.data_type & 64) != 0)
                unusedBits = unused;
            else
                lastStart = used * 8 - static_cast<uint64_t>(unused);
        }
    }
    inflateEnd(&inflater);
    if (status != Z_STREAM_END || unusedBits < 0 || used == 0)
        return false;
    stream.resize(used);
    stream[lastStart / 8] &= static_cast<uint8_t>(~(1u << (lastStart % 8)));
    stream.back() &= static_cast<uint8_t>(0xFFu >> unusedBits);
    // The stored block's three header bits (all zero) go into the unused bits of the last
    // byte where there is room, into a byte of their own where not; then its empty length.
    if (unusedBits < 3)
        stream.push_back(0);
    stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

// zlib's header: deflate with a 32 KiB window, and the level class it claims.
Bytes ZlibHeader(int level)
{
    const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78, flg = levelClass << 6;
    return {static_cast<uint8_t>(cmf), static_cast<uint8_t>(flg + 31 - (cmf * 256 + flg) % 31)};
}

struct Compressor {
    libdeflate_compressor* compressor = nullptr;
    explicit Compressor(int level) : compressor(libdeflate_alloc_compressor(level)) {}
    ~Compressor() { libdeflate_free_compressor(compressor); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

struct Piece {
    int32_t first = 0, end = 0; // rows
    Bytes bytes;
    uLong adler = 1;
    uint64_t length = 0; // filtered bytes
    bool done = false, failed = false;
    const char* why = "";
};

} // namespace

bool DeflatePngRows(const TgaPicture& picture, int level, unsigned threads,
                    const std::function<bool(const std::vector<uint8_t>& piece)>& take, std::string& error)
{
    level = std::clamp(level, 0, 9);
    const size_t rowBytes = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels);
    const uint64_t filteredRow = rowBytes + 1;
    const auto rowsPerPiece = static_cast<int32_t>(std::clamp<uint64_t>(
        (kPieceBytes + filteredRow - 1) / filteredRow, 1, static_cast<uint64_t>(picture.height)));
    std::vector<Piece> pieces;
    for (int32_t first = 0; first < picture.height; first += rowsPerPiece)
        pieces.push_back({first, std::min(picture.height, first + rowsPerPiece), {}, 1, 0, false, false, ""});
    const auto row = [&](int32_t y) { return picture.pixels + static_cast<int64_t>(y) * picture.stride; };

    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0, taken = 0;
    bool stop = false;
    threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(pieces.size()));

    const auto work = [&] {
        Compressor compressor(level);
        RowFilter filter(rowBytes, static_cast<size_t>(picture.channels), picture.form != TGA_FORM_INDEXED);
        Bytes filtered, out;
        for (;;) {
            size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // No more than `threads` pieces ahead of the one being taken.
                changed.wait(lock, [&] { return stop || next >= pieces.size() || next < taken + threads; });
                if (stop || next >= pieces.size())
                    return;
                index = next++;
            }
            Piece& piece = pieces[index];
            bool ok = compressor.compressor != nullptr;
            const char* why = "out of memory for the image data";
            try {
                filtered.resize(static_cast<size_t>(piece.end - piece.first) * filteredRow);
                for (int32_t y = piece.first; y < piece.end; ++y)
                    filter.Filter(row(y), y > 0 ? row(y - 1) : nullptr,
                                  filtered.data() + static_cast<size_t>(y - piece.first) * filteredRow);
                size_t size = 0;
                if (ok) {
                    out.resize(libdeflate_deflate_compress_bound(compressor.compressor, filtered.size()));
                    size = libdeflate_deflate_compress(compressor.compressor, filtered.data(), filtered.size(),
                                                       out.data(), out.size());
                }
                // Copied out at its size: pieces wait to be taken.
                piece.bytes.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(size));
                ok = ok && size > 0;
                if (ok && index + 1 < pieces.size() && !MakeNotLast(piece.bytes)) {
                    why = "the image data's compressed pieces do not join";
                    ok = false;
                }
                piece.adler = adler32_z(1, filtered.data(), filtered.size());
                piece.length = filtered.size();
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            std::lock_guard<std::mutex> lock(mutex);
            piece.done = true;
            piece.failed = !ok;
            piece.why = why;
            changed.notify_all();
        }
    };

    // The pieces are made on threads of their own, and taken in order on this one.
    std::vector<std::thread> workers;
    try {
        while (workers.size() < threads)
            workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer than asked for: the pieces still get made by those there are.
    }
    if (workers.empty()) {
        error = "cannot start a thread to compress the image data";
        return false;
    }
    bool ok = true;
    uLong adler = 1;
    for (size_t index = 0; index < pieces.size() && ok; ++index) {
        Piece& piece = pieces[index];
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return piece.done; });
        }
        if (piece.failed) {
            error = piece.why;
            ok = false;
            break;
        }
        if (index == 0) {
            const Bytes header = ZlibHeader(level);
            piece.bytes.insert(piece.bytes.begin(), header.begin(), header.end());
        }
        adler = index == 0 ? piece.adler : adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
        if (index + 1 == pieces.size())
            for (int shift = 24; shift >= 0; shift -= 8)
                piece.bytes.push_back(static_cast<uint8_t>(adler >> shift));
        ok = take(piece.bytes);
        Bytes().swap(piece.bytes);
        std::lock_guard<std::mutex> lock(mutex);
        ++taken;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    for (std::thread& worker : workers)
        worker.join();
    return ok;
}

} // namespace tgatool
