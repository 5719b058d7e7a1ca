// The zip directory of a checkpoint, accepted only in the layout torch.save
// writes.
//
// PyTorch's zip writer (the same on 1.13 and 2.x) stores every record,
// never compresses one: a local header (flags: UTF-8 names, and a data
// descriptor after every record that is not empty; crc and sizes then left
// zero), the name again, an extra field of padding that aligns the data (led
// by a zip64 field once a size or offset reaches 4 GiB), the bytes, the
// descriptor; then the central directory in the same order, a zip64 end
// record, its locator and the end record, with nothing before, between or
// after. Anything else is refused before any reader looks inside, so every
// record is read as its stored bytes (nothing is inflated), each lies inside
// the file where both headers say it does, and a name finds one record
// whichever reader looks it up (PyTorch's folds ASCII letters). Plain C++, no
// interpreter, so it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace common {
namespace zip_directory {

struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One record: its name as stored and where its bytes lie in the file.
struct Entry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct Directory {
  std::string folder;          // the first record's folder, with its "/"
  std::vector<Entry> entries;  // in the file's order

  static std::string folded(std::string name) {
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
  }
  // The record PyTorch's reader finds for `name` (letters folded), if any.
  const Entry* find(const std::string& name) const {
    auto it = by_folded_name.find(folded(name));
    return it == by_folded_name.end() ? nullptr : &entries[it->second];
  }

  std::unordered_map<std::string, size_t> by_folded_name;
};

namespace detail {

constexpr uint32_t kLocal = 0x04034b50, kCentral = 0x02014b50, kDescriptor = 0x08074b50;
constexpr uint32_t kEnd = 0x06054b50, kEnd64 = 0x06064b50, kLocator64 = 0x07064b50;
constexpr uint64_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22, kLocatorSize = 20;
constexpr uint64_t kEnd64Size = 56;
constexpr uint64_t kMax16 = 0xffff, kMax32 = 0xffffffff;
constexpr uint16_t kUtf8 = 0x800, kHasDescriptor = 0x8;
constexpr uint16_t kZip64Field = 0x0001, kPaddingField = 0x4246;  // "FB"

[[noreturn]] inline void fail(const std::string& why) { throw ZipError(why); }

// Little-endian fields at absolute offsets, each inside the file.
class Bytes {
 public:
  Bytes(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t size() const { return size_; }
  uint64_t le(uint64_t at, int n) const {
    check(at, uint64_t(n));
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | data_[at + uint64_t(i)];
    return v;
  }
  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(le(at, 2)); }
  uint32_t u32(uint64_t at) const { return static_cast<uint32_t>(le(at, 4)); }
  uint64_t u64(uint64_t at) const { return le(at, 8); }
  std::string text(uint64_t at, uint64_t n) const {
    check(at, n);
    return std::string(reinterpret_cast<const char*>(data_ + at), static_cast<size_t>(n));
  }
  void check(uint64_t at, uint64_t n) const {
    if (at > size_ || n > size_ - at) fail("the archive is truncated");
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// a + b, refused past `limit` (which also rules out overflow)
inline uint64_t within(uint64_t a, uint64_t b, uint64_t limit, const char* what) {
  if (a > limit || b > limit - a) fail(what);
  return a + b;
}

// A 32-bit field as the writer fills it: the value, or all ones where the
// value needs zip64.
inline uint64_t saturated(uint64_t value, uint64_t max) { return value < max ? value : max; }

// Where the central directory lies and how many entries it has, from the end
// record, its zip64 locator and the zip64 end record, which the writer always
// writes, last in the file and in that order.
struct Tail {
  uint64_t entries = 0, offset = 0, size = 0, end = 0;  // end: of the directory
};

inline Tail read_tail(const Bytes& b) {
  if (b.size() < kEnd64Size + kLocatorSize + kEndSize) fail("the archive is truncated");
  const uint64_t end = b.size() - kEndSize, locator = end - kLocatorSize;
  const uint64_t end64 = locator - kEnd64Size;
  if (b.u32(end) != kEnd || b.u16(end + 20) != 0)
    fail("the archive does not end with its end record (a comment or data after it)");
  if (b.u32(locator) != kLocator64 || b.u32(locator + 4) != 0 || b.u64(locator + 8) != end64 ||
      b.u32(locator + 16) != 1)
    fail("the archive's zip64 locator is not the one torch.save writes");
  if (b.u32(end64) != kEnd64 || b.u64(end64 + 4) != kEnd64Size - 12 || b.u32(end64 + 16) != 0 ||
      b.u32(end64 + 20) != 0 || b.u64(end64 + 24) != b.u64(end64 + 32))
    fail("the archive's zip64 end record is not the one torch.save writes");
  Tail t{b.u64(end64 + 32), b.u64(end64 + 48), b.u64(end64 + 40), end64};
  if (b.u16(end + 4) != 0 || b.u16(end + 6) != 0 ||
      b.u16(end + 8) != saturated(t.entries, kMax16) ||
      b.u16(end + 10) != saturated(t.entries, kMax16) ||
      b.u32(end + 12) != saturated(t.size, kMax32) ||
      b.u32(end + 16) != saturated(t.offset, kMax32))
    fail("the archive's end records disagree");
  if (within(t.offset, t.size, end64, "the central directory lies past its end records") != end64)
    fail("data lies between the central directory and its end records");
  if (t.entries > t.size / kCentralSize) fail("the central directory is too short for its entries");
  return t;
}

// A central entry, its 32-bit fields widened from its zip64 field.
struct Central {
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0, local = 0;
  std::string name;
  uint64_t next = 0;  // where the following entry starts
};

// The central entry's zip64 field: exactly the values whose 32-bit fields are
// all ones, in the order size, compressed size, local header offset, each
// one that needs it; no other extra field.
inline void widen(const Bytes& b, uint64_t at, uint64_t n, Central& c) {
  uint64_t* wide[] = {&c.size, &c.compressed, &c.local};
  uint64_t count = 0;
  for (uint64_t* v : wide) count += *v == kMax32;
  if (n != (count ? 4 + 8 * count : 0) ||
      (count && (b.u16(at) != kZip64Field || b.u16(at + 2) != 8 * count)))
    fail("record " + c.name + " has an extra field torch.save does not write");
  for (uint64_t* v : wide) {
    if (*v != kMax32) continue;
    at += 8;
    *v = b.u64(at - 4);
    if (*v < kMax32) fail("record " + c.name + " has an extra field torch.save does not write");
  }
}

inline Central read_central(const Bytes& b, uint64_t at, uint64_t limit) {
  if (b.u32(at) != kCentral) fail("the central directory holds something other than entries");
  Central c;
  c.flags = b.u16(at + 8);
  c.method = b.u16(at + 10);
  c.crc = b.u32(at + 16);
  c.compressed = b.u32(at + 20);
  c.size = b.u32(at + 24);
  const uint64_t name = b.u16(at + 28), extra = b.u16(at + 30), comment = b.u16(at + 32);
  c.local = b.u32(at + 42);
  c.next = within(at, kCentralSize + name + extra + comment, limit,
                  "the central directory overruns its end");
  c.name = b.text(at + kCentralSize, name);
  widen(b, at + kCentralSize + name, extra, c);
  if (comment != 0 || b.u16(at + 34) != 0)
    fail("record " + c.name + " has a comment or another disk, which torch.save never writes");
  return c;
}

// What torch.save writes for the record: stored, never encrypted, its sizes
// equal, a descriptor exactly when it is not empty, and the empty one's crc 0.
inline void check_central(const Central& c) {
  if (c.flags & 0x41) fail("record " + c.name + " is encrypted");
  if (c.method != 0)
    fail("record " + c.name + " is compressed (method " + std::to_string(c.method) +
         "); torch.save stores every record");
  if (c.compressed != c.size)
    fail("record " + c.name + " has a compressed size " + std::to_string(c.compressed) +
         " other than its size " + std::to_string(c.size));
  if (c.flags != (c.size ? kUtf8 | kHasDescriptor : kUtf8))
    fail("record " + c.name + " has flags " + std::to_string(c.flags) +
         ", which torch.save does not write");
  if (!c.size && c.crc) fail("record " + c.name + " is empty, but its crc is not 0");
}

// The local extra field: well-formed, padding led by a zip64 field exactly
// where the size or the header's offset needs one (the descriptor's sizes
// are then 64-bit too).
inline void local_extra(const Bytes& b, uint64_t at, uint64_t n, const std::string& name,
                        bool zip64_needed) {
  bool zip64 = false, padding = false;
  for (uint64_t end = at + n; at < end;) {
    if (end - at < 4) fail("record " + name + " has a malformed extra field");
    const uint16_t id = b.u16(at), length = b.u16(at + 2);
    if (length > end - at - 4) fail("record " + name + " has a malformed extra field");
    if (id == kZip64Field && !zip64 && !padding && length % 8 == 0 && length) {
      zip64 = true;
    } else if (id == kPaddingField && !padding) {
      padding = true;
    } else {
      fail("record " + name + " has an extra field torch.save does not write");
    }
    at += 4 + length;
  }
  if (zip64 != zip64_needed)
    fail("record " + name +
         (zip64 ? " has a zip64 field it does not need" : " lacks a zip64 field"));
}

// The local header at `at`, which must agree with the central entry; returns
// where the record's bytes start, and sets `next` past them and their
// descriptor.
inline uint64_t read_local(const Bytes& b, uint64_t at, uint64_t limit, const Central& c,
                           uint64_t& next) {
  if (c.local != at) fail("record " + c.name + " does not start where the one before it ends");
  if (b.u32(at) != kLocal) fail("record " + c.name + " has no local header");
  const uint64_t name = b.u16(at + 26), extra = b.u16(at + 28);
  const uint64_t data = within(at, kLocalSize + name + extra, limit, "a record lies past its end");
  if (b.text(at + kLocalSize, name) != c.name)
    fail("record " + c.name + " has another name in its local header");
  if (b.u16(at + 6) != c.flags || b.u16(at + 8) != c.method)
    fail("record " + c.name + "'s local header disagrees with the directory on flags or method");
  if (b.u32(at + 14) != 0 || b.u32(at + 18) != 0 || b.u32(at + 22) != 0)
    fail("record " + c.name + "'s local header holds a crc or sizes, which torch.save leaves zero");
  const bool wide = c.size >= kMax32 || at >= kMax32;
  local_extra(b, at + kLocalSize + name, extra, c.name, wide);
  next = within(data, c.size, limit, "a record lies past the central directory");
  if (!c.size) return data;
  const uint64_t descriptor = next;
  next = within(descriptor, wide ? 24 : 16, limit, "a record lies past the central directory");
  const uint64_t compressed = wide ? b.u64(descriptor + 8) : b.u32(descriptor + 8);
  const uint64_t size = wide ? b.u64(descriptor + 8 + 8) : b.u32(descriptor + 8 + 4);
  if (b.u32(descriptor) != kDescriptor || b.u32(descriptor + 4) != c.crc ||
      compressed != c.compressed || size != c.size)
    fail("record " + c.name + "'s descriptor disagrees with the directory");
  return data;
}

// Names as torch.save writes them: inside the first record's folder, no NUL,
// and no two alike once letters are folded (PyTorch's reader finds either).
inline void add_name(Directory& d, const std::string& name) {
  if (name.find('\0') != std::string::npos) fail("a record's name holds a NUL");
  if (d.entries.size() == 1) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos || slash == 0)
      fail("the archive's first record is not in a folder");
    d.folder = name.substr(0, slash + 1);
  }
  auto [it, added] = d.by_folded_name.emplace(Directory::folded(name), d.entries.size() - 1);
  if (!added) {
    const std::string& other = d.entries[it->second].name;
    fail(other == name
             ? "the archive lists " + name + " twice"
             : "the archive holds both " + other + " and " + name + ", one record to its reader");
  }
  if (name.size() <= d.folder.size() || name.compare(0, d.folder.size(), d.folder) != 0)
    fail("record " + name + " lies outside the archive's folder " + d.folder);
}

}  // namespace detail

// The records of the zip archive `data`, or ZipError saying why it is not
// laid out as torch.save lays out a checkpoint.
inline Directory read_directory(const uint8_t* data, uint64_t size) {
  using namespace detail;
  const Bytes b(data, size);
  const Tail tail = read_tail(b);
  if (!tail.entries) fail("the archive holds no records");
  Directory d;
  d.entries.reserve(static_cast<size_t>(tail.entries));
  uint64_t central = tail.offset, local = 0;
  for (uint64_t i = 0; i < tail.entries; ++i) {
    const Central c = read_central(b, central, tail.end);
    check_central(c);
    uint64_t next = 0;
    const uint64_t at = read_local(b, local, tail.offset, c, next);
    d.entries.push_back(Entry{c.name, at, c.size});
    add_name(d, c.name);
    central = c.next;
    local = next;
  }
  if (central != tail.end) fail("the central directory holds more than its entries");
  if (local != tail.offset) fail("data lies between the records and the central directory");
  return d;
}

}  // namespace zip_directory
}  // namespace common

namespace zip_directory = common::zip_directory;
