/*
 * Finds one named section in an ELF image and returns its bytes, reading through a caller's
 * callback. Both FindUsage forms end in Parser, which first settles class and byte order from the
 * identification bytes, because every later field depends on them. It then locates the section
 * table and the name table, and walks the sections until a name matches. Reader checks each range
 * against the file size and remembers whether the callback itself failed, which lets Run tell a
 * bad file from a failed read. ExpandUsage works separately on text already found.
 */
#include "elf_usage.h"

#include <cstring>
#include <utility>

namespace msgkit::usage {
namespace {

constexpr char kSectionName[] = "QNX_usage";  // compared with its zero

constexpr unsigned kClass32 = 1, kClass64 = 2;
constexpr unsigned kDataLsb = 1, kDataMsb = 2;
constexpr std::uint64_t kTypeExec = 2, kTypeDyn = 3;
constexpr std::uint64_t kSectionNoBits = 8;
constexpr std::uint64_t kIndexExtended = 0xffff;  // SHN_XINDEX

// Where the fields sit in the two classes.
struct Layout {
    // From `type` to `shstrndx` these are offsets in the file header, and the `sh_` members are
    // offsets in a section header. `shoff_size` and `word` are widths: the fields that are 4 bytes
    // in one class and 8 in the other.
    std::size_t header_size;
    std::size_t type, shoff, shoff_size, shentsize, shnum, shstrndx;
    std::size_t section_size;
    std::size_t sh_name, sh_type, sh_offset, sh_size, sh_link, word;
};
constexpr Layout kLayout32{52, 16, 32, 4, 46, 48, 50, 40, 0, 4, 16, 20, 24, 4};
constexpr Layout kLayout64{64, 16, 40, 8, 58, 60, 62, 64, 0, 4, 24, 32, 40, 8};

struct Section {
    std::uint64_t name, type, offset, size, link;
};

class Reader {
public:
    // Keeps a reference to `read`, so the callback must outlive the Reader.
    Reader(std::uint64_t size, const ReadAt& read) : size_(size), read_(read) {}

    // True if [offset, offset + len) lies inside the file.
    bool Inside(std::uint64_t offset, std::uint64_t len) const {
        // Subtracting instead of adding avoids wraparound: for a size of 100, offset 90 and length
        // 20 compare 20 with 10 and fail, and a huge `len` cannot wrap to a small sum.
        return offset <= size_ && len <= size_ - offset;
    }

    // Reads a range known to be inside; a failure is an I/O error.
    bool Read(std::uint64_t offset, void* buf, std::size_t len) {
        // A range outside the file does not set io_error_; it is the headers' fault and not the
        // callback's.
        if (!Inside(offset, len)) return false;
        if (len == 0) return true;
        if (!read_(offset, buf, len)) {
            io_error_ = true;
            return false;
        }
        return true;
    }

    std::uint64_t size() const { return size_; }
    bool io_error() const { return io_error_; }

private:
    std::uint64_t size_;
    const ReadAt& read_;
    bool io_error_ = false;
};

// An unsigned field of `len` bytes (at most 8) in the file's byte order.
std::uint64_t Field(const unsigned char* p, std::size_t len, bool big_endian) {
    // The bytes 01 02 give 0x0102 in big-endian order and 0x0201 in little-endian.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (big_endian)
            value = (value << 8) | p[i];
        else
            value |= std::uint64_t{p[i]} << (8 * i);
    }
    return value;
}

class Parser {
public:
    Parser(std::uint64_t size, const ReadAt& read) : file_(size, read) {}

    Result Run(std::string* text) {
        // Search reports any failed read as NotElf or Malformed. The sticky flag turns that into
        // ReadError here, so Search need not make the distinction at each step.
        Result result = Search(text);
        if (result != Result::Found && file_.io_error()) return Result::ReadError;
        return result;
    }

private:
    Result Search(std::string* text) {
        unsigned char header[64];
        // Only the magic is read first, so a file too short for a whole header is still NotElf
        // unless it starts with the magic. The literal is split because E would otherwise be taken
        // as another hex digit of \x7f.
        if (!file_.Read(0, header, 4) || std::memcmp(header,
                                                     "\x7f"
                                                     "ELF",
                                                     4) != 0)
            return Result::NotElf;
        if (!file_.Read(4, header + 4, 3)) return Result::Malformed;
        if (header[4] == kClass32)
            layout_ = &kLayout32;
        else if (header[4] == kClass64)
            layout_ = &kLayout64;
        else
            return Result::Malformed;
        if (header[5] != kDataLsb && header[5] != kDataMsb) return Result::Malformed;
        big_endian_ = header[5] == kDataMsb;
        if (header[6] != 1) return Result::Malformed;  // EV_CURRENT
        const Layout& l = *layout_;
        if (!file_.Read(0, header, l.header_size)) return Result::Malformed;

        std::uint64_t type = Get(header + l.type, 2);
        if (type != kTypeExec && type != kTypeDyn) return Result::NotExecutable;

        shoff_ = Get(header + l.shoff, l.shoff_size);
        shentsize_ = Get(header + l.shentsize, 2);
        std::uint64_t shnum = Get(header + l.shnum, 2);
        std::uint64_t shstrndx = Get(header + l.shstrndx, 2);
        if (shoff_ == 0) return shnum == 0 ? Result::NoUsage : Result::Malformed;
        // Larger entries are accepted: shentsize_ is the stride, and only the known fields are
        // read. This also keeps the division below from having a zero divisor.
        if (shentsize_ < l.section_size) return Result::Malformed;

        // Many sections: the real count and name table index sit in section 0.
        if (shnum == 0 || shstrndx == kIndexExtended) {
            Section first;
            // Works before the table as a whole is checked, since ReadSection checks the range of
            // its own entry.
            if (!ReadSection(0, &first)) return Result::Malformed;
            if (shnum == 0) shnum = first.size;
            if (shstrndx == kIndexExtended) shstrndx = first.link;
        }
        // The whole table must be in the file; this also bounds the loop.
        if (shoff_ > file_.size() || shnum > (file_.size() - shoff_) / shentsize_)
            return Result::Malformed;
        if (shstrndx == 0) return Result::NoUsage;  // sections without names
        if (shstrndx >= shnum) return Result::Malformed;

        Section names;
        if (!ReadSection(shstrndx, &names)) return Result::Malformed;
        if (names.type == kSectionNoBits || !file_.Inside(names.offset, names.size))
            return Result::Malformed;

        for (std::uint64_t i = 0; i < shnum; ++i) {
            Section s;
            if (!ReadSection(i, &s)) return Result::Malformed;
            if (s.name >= names.size) continue;  // no name to compare
            char name[sizeof kSectionName];
            // `name` has room for the terminating zero, so a longer name that merely starts with
            // the wanted one does not match. The check above keeps this subtraction from wrapping.
            if (names.size - s.name < sizeof name) continue;  // too short to match
            if (!file_.Read(names.offset + s.name, name, sizeof name)) return Result::Malformed;
            if (std::memcmp(name, kSectionName, sizeof name) != 0) continue;
            // The first section with the name decides the result, even if its text turns out to be
            // unusable.
            return ReadText(s, text);
        }
        return Result::NoUsage;
    }

    Result ReadText(const Section& s, std::string* text) {
        if (s.type == kSectionNoBits) return Result::Malformed;  // no bytes in the file
        // Tested before the string is allocated, so a huge stated size costs no memory.
        if (s.size > kMaxUsageText) return Result::TooLarge;
        if (!file_.Inside(s.offset, s.size)) return Result::Malformed;
        // Filled locally and moved out only after a complete read, so a failure leaves `*text`
        // empty as FindUsage set it.
        std::string bytes(static_cast<std::size_t>(s.size), '\0');
        if (!file_.Read(s.offset, bytes.data(), bytes.size())) return Result::Malformed;
        *text = std::move(bytes);
        return Result::Found;
    }

    bool ReadSection(std::uint64_t index, Section* s) {
        const Layout& l = *layout_;
        // index < 2^32 and shentsize < 2^16: the product cannot overflow.
        if (index > 0xffffffffu) return false;
        std::uint64_t at = shoff_ + index * shentsize_;
        // An unsigned sum smaller than one of its terms has wrapped.
        if (at < shoff_) return false;
        unsigned char raw[64];
        if (!file_.Read(at, raw, l.section_size)) return false;
        s->name = Get(raw + l.sh_name, 4);
        s->type = Get(raw + l.sh_type, 4);
        s->offset = Get(raw + l.sh_offset, l.word);
        s->size = Get(raw + l.sh_size, l.word);
        s->link = Get(raw + l.sh_link, 4);
        return true;
    }

    std::uint64_t Get(const unsigned char* p, std::size_t len) const {
        return Field(p, len, big_endian_);
    }

    Reader file_;
    // Null until Search has read the class; ReadSection relies on it, on the byte order and on the
    // table position being set.
    const Layout* layout_ = nullptr;
    bool big_endian_ = false;
    std::uint64_t shoff_ = 0;
    std::uint64_t shentsize_ = 0;
};

}  // namespace

const char* Describe(Result result) {
    switch (result) {
    case Result::Found: return "usage text found";
    case Result::NotElf: return "not an ELF file";
    case Result::NotExecutable: return "not an executable";
    case Result::Malformed: return "malformed or truncated ELF file";
    case Result::NoUsage: return "no usage text (no QNX_usage section)";
    case Result::TooLarge: return "usage text too large";
    case Result::ReadError: return "read error";
    }
    return "unknown error";
}

Result FindUsage(std::uint64_t size, const ReadAt& read, std::string* text) {
    text->clear();
    return Parser(size, read).Run(text);
}

Result FindUsage(const void* data, std::size_t size, std::string* text) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The captured pointer is not a copy of the data, which must stay valid until the call
    // returns.
    ReadAt read = [bytes, size](std::uint64_t offset, void* buf, std::size_t len) {
        if (offset > size || len > size - offset) return false;
        std::memcpy(buf, bytes + offset, len);
        return true;
    };
    return FindUsage(size, read, text);
}

std::string ExpandUsage(const std::string& text, const std::string& command) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' before anything but C, or at the very end, is copied as it is, so "%%C" becomes
        // '%' and the command. The inserted command is not scanned again.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'C') {
            out += command;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace msgkit::usage
