/*
 * Builds container bytes by hand for byte-exact comparison with written files. Each record is a
 * NUL-terminated name, a NUL-terminated "1.0", a 32-bit payload size and the payload. Scalars,
 * point triples, counted arrays and matrices are built by nesting records. The file helpers read
 * and write whole files in binary mode.
 */
#pragma once
// Builds the bytes of container records by hand, independently of the container code, so
// that tests can compare written files byte for byte. Little-endian throughout.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace dttest {

using Bytes = std::string;

inline Bytes i32(std::int32_t v) {
    Bytes b(4, '\0');
    // Lowest byte first, so 258 becomes 02 01 00 00. Negative values keep their two's-complement
    // bits through the unsigned cast.
    for (int k = 0; k < 4; ++k) b[k] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFF);
    return b;
}

inline Bytes f64(double v) {
    std::uint64_t u;
    // memcpy copies the double's bit pattern without aliasing issues, and the loop then writes
    // those bits lowest byte first.
    std::memcpy(&u, &v, 8);
    Bytes b(8, '\0');
    for (int k = 0; k < 8; ++k) b[k] = static_cast<char>((u >> (8 * k)) & 0xFF);
    return b;
}

inline Bytes u8(unsigned v) { return Bytes(1, static_cast<char>(v)); }

inline Bytes cstr(const std::string& s) { return s + '\0'; }

// name NUL "1.0" NUL int32(payload size) payload
inline Bytes record(const std::string& name, const Bytes& payload) {
    // The size counts only the payload, not the name or the version string.
    return cstr(name) + cstr("1.0") + i32(static_cast<std::int32_t>(payload.size())) + payload;
}

inline Bytes intRecord(const std::string& name, std::int32_t v) { return record(name, i32(v)); }
inline Bytes doubleRecord(const std::string& name, double v) { return record(name, f64(v)); }
inline Bytes byteRecord(const std::string& name, unsigned v) { return record(name, u8(v)); }

inline Bytes point3Record(int x, int y, int z) {
    return record("Point3i", intRecord("x", x) + intRecord("y", y) + intRecord("z", z));
}

inline Bytes intsPayload(std::initializer_list<std::int32_t> v) {
    // A counted array is its element count as int32, followed by the elements.
    Bytes b = i32(static_cast<std::int32_t>(v.size()));
    for (std::int32_t x : v) b += i32(x);
    return b;
}

inline Bytes doublesPayload(std::initializer_list<double> v) {
    Bytes b = i32(static_cast<std::int32_t>(v.size()));
    for (double x : v) b += f64(x);
    return b;
}

// Matrix record of 64-bit reals given row-major; x = 1 for two dimensions.
inline Bytes matRecord(const std::string& name, int x, int y, int z,
                       std::initializer_list<double> elems) {
    // The payload is an isempty byte record set to 0, the int32 6, a Point3i record of the
    // extents, the int32 8 and then the elements in the order given.
    Bytes payload = byteRecord("isempty", 0) + i32(6) + point3Record(x, y, z) + i32(8);
    for (double e : elems) payload += f64(e);
    return record(name, payload);
}

inline Bytes emptyMatRecord(const std::string& name) {
    // An empty matrix carries only the isempty record, set to 1.
    return record(name, byteRecord("isempty", 1));
}

inline Bytes readFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file yields an empty string.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Truncates any existing file, so the result holds exactly b.
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

}  // namespace dttest
