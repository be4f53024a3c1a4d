// The ELF reader behind `use`, on images built here in all four formats and
// then broken in the ways an untrusted file can be.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_usage.h"

namespace {

using msgkit::usage::ExpandUsage;
using msgkit::usage::FindUsage;
using msgkit::usage::kMaxUsageText;
using msgkit::usage::Result;

// Builds small ELF images in memory, in 32-bit and 64-bit form and in both byte orders, damages
// one property at a time and checks what FindUsage reports. The format and case tables feed a
// parameterized test: it constructs an Image, lets the case patch header or section fields, and
// hands the bytes to the reader through Find. Field offsets are given for both ELF classes, so one
// patch works on each format. Further tests cut the image at each length, make reads fail through
// a callback, pass bytes that are not ELF, and check the command name substitution of ExpandUsage.
struct Format {
    const char* name;
    bool is64;
    bool big_endian;
};
const Format kFormats[] = {
    {"Elf64Lsb", true, false},
    {"Elf64Msb", true, true},
    {"Elf32Lsb", false, false},
    {"Elf32Msb", false, true},
};

// gtest finds this overload through the argument's type and prints the format's name in failure
// messages rather than a dump of the object.
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

// Offset and width of a field in ELF64 and in ELF32.
struct Field {
    // Image picks one pair by its class. The section count, for example, is 2 bytes at offset 60
    // in ELF64 but at 48 in ELF32, since the address-sized fields before it are narrower there.
    std::size_t off64, width64, off32, width32;
};
namespace header {
constexpr Field kType{16, 2, 16, 2};
constexpr Field kShOff{40, 8, 32, 4};
constexpr Field kShEntSize{58, 2, 46, 2};
constexpr Field kShNum{60, 2, 48, 2};
constexpr Field kShStrNdx{62, 2, 50, 2};
}  // namespace header
namespace section {
constexpr Field kName{0, 4, 0, 4};
constexpr Field kType{4, 4, 4, 4};
constexpr Field kOffset{24, 8, 16, 4};
constexpr Field kSize{32, 8, 20, 4};
constexpr Field kLink{40, 4, 24, 4};
}  // namespace section

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};  // cut to the field's width
constexpr std::uint32_t kProgBits = 1, kNoBits = 8;
// Must stay defined before kCases: both are initialized at run time in the order of definition,
// and the table copies this string, also through Usual().
const std::string kText = "%C - some text\n";

struct SectionSpec {
    std::string name;
    std::string contents;
};

// A small executable image: header, section contents, name table, then the
// section headers [0] null, the given sections, [last] the name table.
class Image {
public:
    // With the sections of Usual() in ELF64, the contents start at 64, 67 and 82, the name table
    // at 85, and the section headers at 128. Five headers of 64 bytes then make an image of 448
    // bytes.
    Image(const Format& format, const std::vector<SectionSpec>& sections) : f_(format) {
        std::size_t header_size = f_.is64 ? 64 : 52;
        entsize_ = f_.is64 ? 64 : 40;
        bytes.assign(header_size, '\0');

        // The leading zero byte makes name offset 0 the empty name, which the null section's
        // zeroed header refers to.
        std::string names(1, '\0');
        // The headers are written last, so the offsets of names and contents are noted here while
        // both strings grow.
        std::vector<std::uint64_t> name_at, data_at;
        for (const SectionSpec& s : sections) {
            name_at.push_back(names.size());
            names += s.name + '\0';
            data_at.push_back(bytes.size());
            bytes += s.contents;
        }
        std::uint64_t names_name = names.size();
        names += std::string(".shstrtab") + '\0';
        std::uint64_t names_at = bytes.size();
        bytes += names;
        // Rounds up to a multiple of 8 so that the header table is aligned: 121 bytes become 128,
        // and a size that is already a multiple stays.
        bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
        shoff_ = bytes.size();
        // Two more than the given sections: the null section in front and the name table at the
        // end.
        std::size_t count = sections.size() + 2;
        // The zero fill is what makes header 0 the null section; no Describe call follows for it.
        bytes.resize(shoff_ + count * entsize_, '\0');

        // The literal is split because E is a hexadecimal digit: written as one piece, the escape
        // would swallow it.
        std::memcpy(&bytes[0],
                    "\x7f"
                    "ELF",
                    4);
        // Identification bytes: class (1 for 32-bit, 2 for 64-bit), byte order (1 little, 2 big)
        // and ELF version. They are single bytes, so they are stored directly and not through Put.
        bytes[4] = f_.is64 ? 2 : 1;
        bytes[5] = f_.big_endian ? 2 : 1;
        bytes[6] = 1;
        SetHeader(header::kType, 3);  // a position-independent executable
        SetHeader(header::kShOff, shoff_);
        SetHeader(header::kShEntSize, entsize_);
        SetHeader(header::kShNum, count);
        SetHeader(header::kShStrNdx, count - 1);
        for (std::size_t i = 0; i < sections.size(); ++i)
            Describe(i + 1, name_at[i], kProgBits, data_at[i], sections[i].contents.size());
        // Type 3 marks a string table. Its own name was added to the names before their size is
        // taken here, so the table covers it.
        Describe(count - 1, names_name, 3, names_at, names.size());
    }

    void SetHeader(const Field& field, std::uint64_t value) { Put(0, field, value); }
    // Finds the header through the stored shoff_, not through the offset field in the image, so a
    // case may overwrite that field and still reach the real table. The index is not checked and
    // must be below the section count.
    void SetSection(std::size_t index, const Field& field, std::uint64_t value) {
        Put(shoff_ + index * entsize_, field, value);
    }
    std::uint64_t GetSection(std::size_t index, const Field& field) const {
        std::size_t at = shoff_ + index * entsize_ + (f_.is64 ? field.off64 : field.off32);
        std::size_t width = f_.is64 ? field.width64 : field.width32;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            // Takes the most significant byte first in either byte order, so that shifting by 8
            // rebuilds the value that Put stored.
            auto byte = static_cast<unsigned char>(bytes[at + (f_.big_endian ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }
    // Index of the last header, derived from the size of the image: (448 - 128) / 64 - 1 = 4 for
    // Usual() in ELF64. It holds only while a case leaves the length of bytes unchanged.
    std::size_t names_index() const { return (bytes.size() - shoff_) / entsize_ - 1; }

    // Public so that cases can patch single identification bytes and the tests can pass or cut the
    // whole image.
    std::string bytes;

private:
    void Describe(std::size_t index, std::uint64_t name, std::uint32_t type, std::uint64_t offset,
                  std::uint64_t size) {
        SetSection(index, section::kName, name);
        SetSection(index, section::kType, type);
        SetSection(index, section::kOffset, offset);
        SetSection(index, section::kSize, size);
    }
    void Put(std::size_t base, const Field& field, std::uint64_t value) {
        std::size_t at = base + (f_.is64 ? field.off64 : field.off32);
        std::size_t width = f_.is64 ? field.width64 : field.width32;
        // Byte i is the i-th least significant one and goes to the front in little-endian, to the
        // back in big-endian: a count of 5 is stored as 05 00 or 00 05. Bits above the field's
        // width are dropped, so kAllOnes becomes 0xffffffff in a 4-byte field.
        for (std::size_t i = 0; i < width; ++i) {
            auto byte = static_cast<char>((value >> (8 * i)) & 0xff);
            bytes[at + (f_.big_endian ? width - 1 - i : i)] = byte;
        }
    }

    Format f_;
    std::size_t entsize_;
    std::uint64_t shoff_;
};

// Usage text at section 2, between two others.
std::vector<SectionSpec> Usual() {
    return {{".text", "\x90\x90\xc3"}, {"QNX_usage", kText}, {".comment", "GCC"}};
}
// Section indexes count the null section as 0, so the second entry of Usual() has index 2.
constexpr std::size_t kUsage = 2;

// Runs the reader on an exact-size heap copy, so that a read past the end
// is caught by the address sanitizer.
Result Find(const std::string& bytes, std::string* text) {
    // A std::string keeps a zero byte after its contents, and possibly spare capacity, where a
    // read one byte too far could go unnoticed. An empty input still gives a valid pointer to a
    // zero-length array.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return FindUsage(copy.get(), bytes.size(), text);
}

struct Case {
    const char* name;
    std::vector<SectionSpec> sections;
    std::function<void(Image&)> change;  // may be empty
    Result expected;
    // Stays empty for the other results, where the reader has to leave an empty text behind.
    std::string text;  // on Found
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The expected results also fix the order of the checks. A text size above kMaxUsageText is
// TooLarge even where it runs past the end of the file as well, while a size of exactly
// kMaxUsageText is still accepted. Two sections of the same name are no error; the first one
// counts.
const Case kCases[] = {
    {"Valid", Usual(), nullptr, Result::Found, kText},
    {"ClassicExecutable", Usual(), [](Image& i) { i.SetHeader(header::kType, 2); }, Result::Found,
     kText},
    {"EmptyText", {{"QNX_usage", ""}}, nullptr, Result::Found, ""},
    {"TextWithZeroBytesKept",
     {{"QNX_usage", std::string("a\0b\0", 4)}},
     nullptr,
     Result::Found,
     std::string("a\0b\0", 4)},
    {"FirstOfTwoSections",
     {{"QNX_usage", "one"}, {"QNX_usage", "two"}},
     nullptr,
     Result::Found,
     "one"},
    {"LargestText",
     {{"QNX_usage", std::string(kMaxUsageText, 'x')}},
     nullptr,
     Result::Found,
     std::string(kMaxUsageText, 'x')},
    {"ExtendedSectionCount", Usual(),
     [](Image& i) {
         // ELF's extended numbering: when the header's count field is 0, the real count stands in
         // the size field of section 0. Here that is 4 + 1 = 5.
         i.SetSection(0, section::kSize, i.names_index() + 1);
         i.SetHeader(header::kShNum, 0);
     },
     Result::Found, kText},
    {"ExtendedNameTableIndex", Usual(),
     [](Image& i) {
         // The value 0xffff in the header's index field says that the real index of the name table
         // is in the link field of section 0.
         i.SetSection(0, section::kLink, i.names_index());
         i.SetHeader(header::kShStrNdx, 0xffff);
     },
     Result::Found, kText},

    {"ObjectFile", Usual(), [](Image& i) { i.SetHeader(header::kType, 1); }, Result::NotExecutable,
     ""},
    {"CoreDump", Usual(), [](Image& i) { i.SetHeader(header::kType, 4); }, Result::NotExecutable,
     ""},

    {"NoSection", {{".text", "\xc3"}}, nullptr, Result::NoUsage, ""},
    {"LongerName", {{"QNX_usage2", kText}}, nullptr, Result::NoUsage, ""},
    {"ShorterName", {{"QNX_usag", kText}}, nullptr, Result::NoUsage, ""},
    {"NoSectionHeaders", Usual(),
     [](Image& i) {
         // Offset and count must both be zero to mean a file without sections.
         // HeaderTableWithoutOffset clears the offset alone, and that is Malformed.
         i.SetHeader(header::kShOff, 0);
         i.SetHeader(header::kShNum, 0);
     },
     Result::NoUsage, ""},
    {"NoNameTable", Usual(), [](Image& i) { i.SetHeader(header::kShStrNdx, 0); }, Result::NoUsage,
     ""},
    {"NameOutsideNameTable", Usual(),
     [](Image& i) { i.SetSection(kUsage, section::kName, kAllOnes); }, Result::NoUsage, ""},
    {"NameWithoutItsZero",
     // The name table ends just before the zero of the usage name.
     Usual(),
     [](Image& i) {
         std::uint64_t name = i.GetSection(kUsage, section::kName);
         // QNX_usage has 9 letters. With its name at offset 7, the table is cut to 16 bytes and
         // holds offsets 7 to 15, but not the zero at 16 that ends the name.
         i.SetSection(i.names_index(), section::kSize, name + 9);
     },
     Result::NoUsage, ""},

    {"BadClass", Usual(), [](Image& i) { i.bytes[4] = 3; }, Result::Malformed, ""},
    {"BadByteOrder", Usual(), [](Image& i) { i.bytes[5] = 0; }, Result::Malformed, ""},
    {"BadVersion", Usual(), [](Image& i) { i.bytes[6] = 2; }, Result::Malformed, ""},
    {"HeaderTableBeyondEnd", Usual(), [](Image& i) { i.SetHeader(header::kShOff, i.bytes.size()); },
     Result::Malformed, ""},
    {"HeaderTableOffsetOverflows", Usual(), [](Image& i) { i.SetHeader(header::kShOff, kAllOnes); },
     Result::Malformed, ""},
    {"HeaderTableWithoutOffset", Usual(), [](Image& i) { i.SetHeader(header::kShOff, 0); },
     Result::Malformed, ""},
    {"TooManySections", Usual(), [](Image& i) { i.SetHeader(header::kShNum, 0xfffe); },
     Result::Malformed, ""},
    {"EntriesTooSmall", Usual(), [](Image& i) { i.SetHeader(header::kShEntSize, 8); },
     Result::Malformed, ""},
    {"EntriesLargerThanFile", Usual(), [](Image& i) { i.SetHeader(header::kShEntSize, 0xffff); },
     Result::Malformed, ""},
    {"NameTableIndexPastCount", Usual(),
     [](Image& i) { i.SetHeader(header::kShStrNdx, i.names_index() + 1); }, Result::Malformed, ""},
    {"ExtendedCountHuge", Usual(),
     [](Image& i) {
         i.SetSection(0, section::kSize, kAllOnes);
         i.SetHeader(header::kShNum, 0);
     },
     Result::Malformed, ""},
    {"ExtendedIndexPastCount", Usual(),
     [](Image& i) {
         i.SetSection(0, section::kLink, 0xffffffff);
         i.SetHeader(header::kShStrNdx, 0xffff);
     },
     Result::Malformed, ""},
    {"NameTableBeyondEnd", Usual(),
     [](Image& i) { i.SetSection(i.names_index(), section::kOffset, i.bytes.size()); },
     Result::Malformed, ""},
    {"NameTableSizeOverflows", Usual(),
     [](Image& i) { i.SetSection(i.names_index(), section::kSize, kAllOnes); }, Result::Malformed,
     ""},
    {"NameTableWithoutBytes", Usual(),
     [](Image& i) { i.SetSection(i.names_index(), section::kType, kNoBits); }, Result::Malformed,
     ""},
    {"TextBeyondEnd", Usual(),
     [](Image& i) { i.SetSection(kUsage, section::kOffset, i.bytes.size()); }, Result::Malformed,
     ""},
    {"TextRunsPastEnd", Usual(),
     [](Image& i) {
         // Exceeds the file by a single byte: four bytes are left from this offset and the size
         // asks for five.
         i.SetSection(kUsage, section::kOffset, i.bytes.size() - 4);
         i.SetSection(kUsage, section::kSize, 5);
     },
     Result::Malformed, ""},
    {"TextOffsetOverflows", Usual(),
     [](Image& i) {
         // Offset plus size wraps around to 1 if added in the field's own width, so a plain
         // comparison of the sum with the file size would accept it.
         i.SetSection(kUsage, section::kOffset, kAllOnes);
         i.SetSection(kUsage, section::kSize, 2);
     },
     Result::Malformed, ""},
    {"TextWithoutBytes", Usual(), [](Image& i) { i.SetSection(kUsage, section::kType, kNoBits); },
     Result::Malformed, ""},

    {"TextTooLarge", Usual(),
     [](Image& i) { i.SetSection(kUsage, section::kSize, kMaxUsageText + 1); }, Result::TooLarge,
     ""},
    {"TextSizeHuge", Usual(), [](Image& i) { i.SetSection(kUsage, section::kSize, kAllOnes); },
     Result::TooLarge, ""},
};

class ElfUsageTest : public ::testing::TestWithParam<std::tuple<Format, Case>> {};

TEST_P(ElfUsageTest, Reads) {
    const auto& [format, c] = GetParam();
    Image image(format, c.sections);
    if (c.change) c.change(image);
    // A leftover value shows whether FindUsage clears the output when it fails; the comparison
    // with an empty text below would miss that if the string started empty.
    std::string text = "stale";
    // The second Find in the message runs only when the comparison fails, as gtest evaluates
    // streamed operands just for a failure.
    EXPECT_EQ(Find(image.bytes, &text), c.expected)
        << msgkit::usage::Describe(Find(image.bytes, &text));
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfUsageTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             // Gives names such as Elf64Lsb_Valid. gtest accepts only letters,
                             // digits and underscores here and needs each name to be unique.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class ElfUsageFormatTest : public ::testing::TestWithParam<Format> {};

// Section headers come last, so every cut loses part of them.
TEST_P(ElfUsageFormatTest, EveryTruncationIsRefused) {
    Image image(GetParam(), Usual());
    // Lengths 0 to 3 cannot hold the four magic bytes and give NotElf; from 4 on the file counts
    // as ELF, but damaged. The full length is left out because that image is valid.
    for (std::size_t len = 0; len < image.bytes.size(); ++len) {
        std::string text;
        EXPECT_EQ(Find(image.bytes.substr(0, len), &text),
                  len < 4 ? Result::NotElf : Result::Malformed)
            << "cut at " << len;
        EXPECT_EQ(text, "");
    }
}

TEST_P(ElfUsageFormatTest, FailingReadIsReadError) {
    Image image(GetParam(), Usual());
    std::uint64_t text_at = image.GetSection(kUsage, section::kOffset);
    // Everything reads but the text itself.
    msgkit::usage::ReadAt read = [&](std::uint64_t offset, void* buf, std::size_t len) {
        // Only a read that starts exactly at the text fails, so the header, section headers and
        // names must have been read before the error appears. The copy below has no range check
        // and relies on the reader to ask only for bytes within the size it was given.
        if (offset == text_at) return false;
        std::memcpy(buf, image.bytes.data() + offset, len);
        return true;
    };
    std::string text;
    EXPECT_EQ(FindUsage(image.bytes.size(), read, &text), Result::ReadError);
    EXPECT_EQ(text, "");

    // Fails from the first read on: an unreadable file must give ReadError and not NotElf.
    msgkit::usage::ReadAt none = [](std::uint64_t, void*, std::size_t) { return false; };
    EXPECT_EQ(FindUsage(image.bytes.size(), none, &text), Result::ReadError);
}

INSTANTIATE_TEST_SUITE_P(Formats, ElfUsageFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElfUsageBytesTest, NotElf) {
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short magic",
         "\x7f"
         "EL"},
        {"text", "%C - text\n"},
        {"script", "#!/bin/sh\necho\n"},
        {"magic lower case",
         "\x7f"
         "elf\x02\x01\x01"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(Find(c.bytes, &text), Result::NotElf) << c.name;
    }
    std::string text;
    // A null pointer is allowed together with size 0.
    EXPECT_EQ(FindUsage(nullptr, 0, &text), Result::NotElf);
}

TEST(ExpandUsageTest, ReplacesEachPercentC) {
    // In the row with two percent signs the first stays as it is and the second forms the
    // placeholder with the C. A lower-case c and a percent sign at the end are ordinary text.
    struct {
        std::string text, command, shown;
    } cases[] = {
        {"", "cmd", ""},
        {"%C", "cmd", "cmd"},
        {"%C - x\n%C -f\n", "cmd", "cmd - x\ncmd -f\n"},
        {"%C%C", "a b", "a ba b"},
        {"%%C", "cmd", "%cmd"},
        {"100% %c %", "cmd", "100% %c %"},
        {"%C", "%C", "%C"},  // the name itself is not expanded again
        {"%C", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandUsage(c.text, c.command), c.shown) << c.text;
}

}  // namespace
