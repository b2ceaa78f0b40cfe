// The readers that check a property list before libplist builds its tree: nesting, width, loops,
// shared objects, cut and corrupted bytes and counts that point nowhere are refused at once, and what
// passes reads as libplist reads it.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "platform/plist/binary_plist_check.hpp"
#include "platform/plist/bounded_plist.hpp"
#include "platform/plist/xml_plist_check.hpp"
#include "support/hostile_plist.hpp"

namespace quenlith::platform::plist {
namespace {

using quenlith::testing::BinaryPlistWriter;
using quenlith::testing::nestedBinaryArrays;

// Feeds hand-built, generated and damaged property lists to the binary check, the XML check and
// the reader that runs behind them, and compares the refusal messages or the trees that come out.
// The binary tests put objects together one by one with a writer, so a single count, offset or
// reference can be wrong while the rest stays sound. The XML tests work on text and also compare
// the reduced form the check returns. Accepted input goes on to readPropertyList, and a walk of
// the resulting tree confirms depth and size. Limits are mostly tried in pairs, the last value
// that passes and the first that does not.
std::string nestedXmlArrays(std::size_t depth) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // The loop runs depth + 1 times because the outermost array sits at depth 0: a depth of 64
    // writes 65 arrays, the innermost at depth 64. The closing loop must run as often, or the text
    // is not well-formed.
    for (std::size_t i = 0; i <= depth; ++i) {
        text += "<array>";
    }
    for (std::size_t i = 0; i <= depth; ++i) {
        text += "</array>";
    }
    return text + "</plist>\n";
}

// The depth and the number of values of a tree, walked without recursion.
struct TreeSize {
    std::size_t depth = 0;
    std::size_t values = 0;
};
// Keeps the nodes still to visit on a vector, so a deep tree costs heap and not call stack. The
// root counts as depth 0 and as one value; a dictionary's keys count as values too, so {"a": true}
// measures two levels of depth numbering (0 and 1) and three values.
TreeSize measure(plist_t root) {
    TreeSize size;
    std::vector<std::pair<plist_t, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        // The pair is copied out before the pop, since the pushes below may reallocate the vector
        // and would leave a reference dangling.
        const auto [node, depth] = stack.back();
        stack.pop_back();
        ++size.values;
        size.depth = std::max(size.depth, depth);
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                stack.emplace_back(plist_array_get_item(node, i), depth + 1);
            }
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            // The depth is captured by an init-capture of its own, as a structured binding cannot
            // be captured by reference in every compiler. Returning true asks for the next item.
            forEachItem(node, [&, depth = depth](const std::string&, plist_t value) {
                ++size.values; // the key
                stack.emplace_back(value, depth + 1);
                return true;
            });
        }
    }
    return size;
}

// Used to compare two trees by the text libplist writes for them. The buffer belongs to libplist,
// so it is copied by its length and then given back through the matching free function.
std::string xmlOf(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// An Info.plist with every kind of value, as libplist writes it in binary.
std::string realisticBinary() {
    // Only the root is held by a PlistPtr. Setting or appending an item hands it to its container,
    // so the children below must not be freed on their own.
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "CFBundleIdentifier", plist_new_string("com.example.editor"));
    plist_dict_set_item(root.get(), "CFBundleExecutable", plist_new_string("Editor"));
    plist_dict_set_item(root.get(), "LSMinimumSystemVersion", plist_new_string("12.0"));
    plist_dict_set_item(root.get(), "NSHighResolutionCapable", plist_new_bool(1));
    plist_dict_set_item(root.get(), "Build", plist_new_uint(4711));
    plist_dict_set_item(root.get(), "Scale", plist_new_real(1.5));
    plist_dict_set_item(root.get(), "Built", plist_new_date(700000000, 0));
    // The length is passed because data may hold any byte: 0x89, the three letters, CR and LF make
    // 6.
    plist_dict_set_item(root.get(), "Icon", plist_new_data("\x89PNG\r\n", 6));
    // Characters outside ASCII make libplist store this string as UTF-16 in the binary form, so
    // the list holds both kinds of string object.
    plist_dict_set_item(root.get(), "Name", plist_new_string("R\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93"));
    plist_t types = plist_new_array();
    for (const char* extension : {"txt", "md", "rtf"}) {
        plist_t type = plist_new_dict();
        plist_t extensions = plist_new_array();
        plist_array_append_item(extensions, plist_new_string(extension));
        plist_dict_set_item(type, "CFBundleTypeExtensions", extensions);
        plist_dict_set_item(type, "CFBundleTypeRole", plist_new_string("Editor"));
        plist_array_append_item(types, type);
    }
    plist_dict_set_item(root.get(), "CFBundleDocumentTypes", types);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    return out;
}

TEST(BinaryPlistCheck, NestingIsRefusedBeyondTheDepthWhateverItsDepth) {
    const PlistLimits limits;
    // 64 is the last depth that passes. The tree is measured as well, to show that the builder's
    // depth means the same as the reader's.
    ASSERT_TRUE(checkBinaryPlist(nestedBinaryArrays(64), limits));
    const auto tree = readPropertyList(nestedBinaryArrays(64));
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(measure(tree->get()).depth, 64u);
    // All three depths stay below 65536 objects, the deepest with 60,001 arrays, so the refusal
    // must come from the nesting and not from the object count.
    for (const std::size_t depth : {65u, 1000u, 60000u}) {
        SCOPED_TRACE(depth);
        const auto checked = checkBinaryPlist(nestedBinaryArrays(depth), limits);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "it nests deeper than 64 levels");
        EXPECT_FALSE(readPropertyList(nestedBinaryArrays(depth)));
    }
    // An Info.plist 120,000 levels deep (960 KB) has more objects than its tree may hold values.
    const auto deep = quenlith::testing::infoPlistWithNestedArrays(120000);
    EXPECT_EQ(deep.size(), 960124u);
    const auto read = readPropertyList(deep);
    ASSERT_FALSE(read);
    // readPropertyList puts the form of the list in front of the check's own message;
    // checkBinaryPlist above returns the message bare. With this many objects the count is
    // reported and the depth is not.
    EXPECT_EQ(read.error(), "the binary property list is refused: it holds more than 65536 objects");
}

// Width is counted in values of the tree the reader builds: one object referenced many times counts
// each time, and an object shared down a chain of levels doubles at each.
TEST(BinaryPlistCheck, ValuesAndBytesAreCountedAsEveryReferenceCopiesThem) {
    const PlistLimits limits;
    // Object 0 is an array whose references all name object 1, the integer. Two objects in the
    // file become elements + 1 values in the tree, so the limit on objects plays no part.
    const auto wide = [](std::size_t elements) {
        BinaryPlistWriter writer;
        writer.array(std::vector<std::uint64_t>(elements, 1));
        writer.integer(7);
        return writer.bytes(0);
    };
    // 65,535 elements and the array itself make exactly 65,536 values, the most allowed; one
    // element more is refused just below.
    const auto accepted = readPropertyList(wide(65535));
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(plist_array_get_size(accepted->get()), 65535u);
    EXPECT_EQ(checkBinaryPlist(wide(65536), limits).error(), "its tree holds more than 65536 values");

    // Forty levels of [next, next]: 2^40 values from 41 objects.
    BinaryPlistWriter doubling;
    // Object i names object i + 1 twice, so level k holds 2^k values. Levels 0 to 15 add up to
    // 65,535 and level 16 takes the total to 131,071, past the limit. The chain is only 40 deep,
    // so depth cannot be the cause, and a check that visited each copy would not finish in useful
    // time.
    for (std::uint64_t i = 0; i < 40; ++i) {
        doubling.array({i + 1, i + 1});
    }
    doubling.array({});
    EXPECT_EQ(checkBinaryPlist(doubling.bytes(0), limits).error(), "its tree holds more than 65536 values");

    // A string of 100,000 bytes named fifty times is five million bytes once copied.
    BinaryPlistWriter shared;
    // 50 times 100,000 is 5,000,000 bytes against a limit of 4,194,304, while the tree has just 51
    // values: only the limit on bytes can refuse it.
    shared.array(std::vector<std::uint64_t>(50, 1));
    shared.ascii(std::string(100000, 'x'));
    EXPECT_EQ(checkBinaryPlist(shared.bytes(0), limits).error(),
              "its tree holds more than 4194304 bytes of text and data");
    // An object shared by the top and by the bottom of a long chain counts at its deepest place,
    // though it is met first near the top.
    const auto sharedBelow = [](std::size_t levels) {
        BinaryPlistWriter writer;
        writer.array({63, 1});
        for (std::uint64_t i = 1; i < 62; ++i) {
            writer.array({i + 1});
        }
        writer.array({63});
        for (std::uint64_t i = 63; i < 63 + levels; ++i) {
            writer.array({i + 1});
        }
        writer.array({});
        return writer.bytes(0);
    };
    // One level below object 63 reaches depth 64 and passes; two reach 65. A check that kept the
    // depth at which it first met object 63 would find only depth 3 for the second list and let it
    // through.
    EXPECT_TRUE(checkBinaryPlist(sharedBelow(1), limits));
    EXPECT_EQ(checkBinaryPlist(sharedBelow(2), limits).error(), "it nests deeper than 64 levels");
}

TEST(BinaryPlistCheck, ObjectsThatHoldThemselvesAreRefused) {
    const struct {
        const char* name;
        std::vector<std::vector<std::uint64_t>> arrays; // object i is an array of these references
    } loops[] = {
        {"an array holding itself", {{0}}},
        {"two arrays holding each other", {{1}, {0}}},
        {"a loop fifty levels down back to the tenth", {}},
    };
    for (const auto& loop : loops) {
        SCOPED_TRACE(loop.name);
        BinaryPlistWriter writer;
        // The empty list of arrays stands for the long loop, which is generated here: objects 0 to
        // 49 each name the next, and object 50 names object 10.
        if (loop.arrays.empty()) {
            for (std::uint64_t i = 0; i < 50; ++i) {
                writer.array({i + 1});
            }
            writer.array({10});
        }
        for (const auto& references : loop.arrays) {
            writer.array(references);
        }
        const auto checked = checkBinaryPlist(writer.bytes(0), PlistLimits{});
        ASSERT_FALSE(checked);
        // Only the end of the message is compared, because any object of a loop could be the one
        // named.
        EXPECT_TRUE(checked.error().ends_with("holds itself")) << checked.error();
    }
    BinaryPlistWriter dictionary;
    // The key is object 1 and the value is object 0, the dictionary itself. With a single
    // container in the loop the object named is certain, so the whole message is compared.
    dictionary.dictionary({{1, 0}});
    dictionary.ascii("again");
    EXPECT_EQ(checkBinaryPlist(dictionary.bytes(0), PlistLimits{}).error(), "object 0 holds itself");
}

TEST(BinaryPlistCheck, CountsOffsetsAndReferencesThatPointNowhereAreRefused) {
    // Each trailer case below starts from this list and changes one field of it. The assertion
    // that it passes unchanged is what ties a refusal to that change.
    const auto valid = [] {
        BinaryPlistWriter writer;
        writer.dictionary({{1, 2}});
        writer.ascii("key");
        writer.ascii("value");
        return writer;
    };
    ASSERT_TRUE(checkBinaryPlist(valid().bytes(0), PlistLimits{}));
    // Overwrites a field in the 32-byte trailer at the end of the file. The value replaces as many
    // bytes as it has, so the size stays the same and no other offset moves. In the trailer the
    // offset width is at 6, the reference width at 7, and the object count, top object and table
    // offset are eight-byte big-endian numbers at 8, 16 and 24.
    const auto trailer = [](std::string bytes, std::size_t at, std::string value) {
        bytes.replace(bytes.size() - 32 + at, value.size(), value);
        return bytes;
    };
    const auto be = BinaryPlistWriter::bigEndian;
    const auto base = valid().bytes(0);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"too short for a trailer", "bplist00"},
        {"a reference width of 5", trailer(base, 7, "\x05")},
        {"an offset width of 0", trailer(base, 6, std::string(1, '\0'))},
        {"no objects", trailer(base, 8, be(0, 8))},
        {"2^40 objects", trailer(base, 8, be(std::uint64_t{1} << 40, 8))},
        {"a top object past the last", trailer(base, 16, be(3, 8))},
        {"an offset table past the end", trailer(base, 24, be(std::uint64_t{1} << 62, 8))},
        {"an offset table inside the header", trailer(base, 24, be(4, 8))},
        {"an array of 2^62 elements", [] {
             BinaryPlistWriter w;
             // The marker claims 2^62 references and one follows. Counts of this size make
             // products wrap: 2^62 times 4 is 2^64, which is 0 in 64 bits, so a bound tested after
             // multiplying could pass.
             w.object(BinaryPlistWriter::marker(0xA, std::uint64_t{1} << 62), {1});
             w.boolean(true);
             return w.bytes(0);
         }()},
        {"a string of 2^40 bytes", [] {
             BinaryPlistWriter w;
             w.array({1});
             // The string claims 2^40 bytes and three follow, so its end lies far beyond the file.
             w.object(BinaryPlistWriter::marker(0x5, std::uint64_t{1} << 40) + "abc");
             return w.bytes(0);
         }()},
        {"a length that is no integer", [] {
             BinaryPlistWriter w;
             // The low four bits of the marker, all set, say that an integer object with the
             // length comes next, but the next marker is that of a string. The literal is split so
             // that the letters a, b and c are not taken as further digits of the hexadecimal
             // escape.
             w.object("\x5F\x50" "abc");
             return w.bytes(0);
         }()},
        {"a length of sixteen bytes", [] {
             BinaryPlistWriter w;
             // The marker 0x14 announces an integer of 2^4 = 16 bytes. All of them are present and
             // zero, so the width alone is the reason to refuse.
             w.object("\x5F\x14" + std::string(16, '\0'));
             return w.bytes(0);
         }()},
        {"a reference past the last object", [] {
             BinaryPlistWriter w;
             // The first reference is good, and the second names object 9 in a file of two
             // objects: every reference has to be tested, not just the first.
             w.array({1, 9});
             w.boolean(false);
             return w.bytes(0);
         }()},
        {"an offset into the offset table", [] {
             BinaryPlistWriter w;
             w.array({1});
             w.boolean(false);
             auto bytes = w.bytes(0);
             // The byte just before the trailer is the end of the last table entry, the offset of
             // object 1. It is pointed at the byte before itself, which belongs to the table and
             // not to the objects.
             bytes[bytes.size() - 32 - 1] = static_cast<char>(bytes.size() - 32 - 2);
             return bytes;
         }()},
        {"a key that is a number", [] {
             BinaryPlistWriter w;
             // Key and value are the same integer object. An integer is a proper value, so the
             // refusal rests on its use as a key.
             w.dictionary({{1, 1}});
             w.integer(3);
             return w.bytes(0);
         }()},
        {"a UTF-16 key holding a NUL character", [] {
             BinaryPlistWriter w;
             w.dictionary({{1, 2}});
             // Two UTF-16 characters, A and NUL. Read as a C string such a key would end after the
             // A and could pass for another key. The length 5 is given because the literal holds
             // zero bytes.
             w.object(std::string("\x62\x00\x41\x00\x00", 5));
             w.boolean(true);
             return w.bytes(0);
         }()},
        {"an object of kind 7", [] {
             BinaryPlistWriter w;
             w.object("\x70");
             return w.bytes(0);
         }()},
        {"a null", [] {
             BinaryPlistWriter w;
             w.array({1});
             // Built from a count and a character, as a literal "\0" would convert to an empty
             // string.
             w.object(std::string(1, '\0'));
             return w.bytes(0);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = checkBinaryPlist(c.bytes, PlistLimits{});
        EXPECT_FALSE(checked);
        EXPECT_FALSE(readPropertyList(c.bytes));
    }
}

// Every prefix of a real list is refused, and a list with any byte changed is either refused or read.
TEST(BinaryPlistCheck, CutAndChangedBytesAreRefusedOrReadWithinTheLimits) {
    const auto bytes = realisticBinary();
    const auto whole = readPropertyList(bytes);
    ASSERT_TRUE(whole) << whole.error();
    const PlistLimits limits;
    // A prefix has other bytes where the trailer should be, or fewer than 32 of them, so this
    // tries the check on trailers made of ordinary content.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_FALSE(checkBinaryPlist(bytes.substr(0, length), limits)) << length;
    }
    // The first eight bytes, the header, are left alone; every byte after them is set in turn to
    // each of the seven values.
    for (std::size_t at = 8; at < bytes.size(); ++at) {
        for (const unsigned char value : {0x00, 0x01, 0x0F, 0x7F, 0xAF, 0xDF, 0xFF}) {
            auto changed = bytes;
            changed[at] = static_cast<char>(value);
            // No result is demanded for a changed list, because many changes, such as another
            // letter in a string, leave it valid. What is read must still keep the limits,
            // measured on the tree itself.
            if (const auto read = readPropertyList(changed)) {
                const auto size = measure(read->get());
                EXPECT_LE(size.depth, limits.maximumDepth);
                EXPECT_LE(size.values, limits.maximumValues);
            }
        }
    }
}

TEST(XmlPlistCheck, NestingIsRefusedBeyondTheDepthWhateverItsDepth) {
    const PlistLimits limits;
    const auto tree = readPropertyList(nestedXmlArrays(64));
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(measure(tree->get()).depth, 64u);
    // The XML check reports the depth even for 120,000 levels, where the binary one stops at the
    // number of objects.
    for (const std::size_t depth : {65u, 120000u}) {
        SCOPED_TRACE(depth);
        const auto checked = normalisedXmlPlist(nestedXmlArrays(depth), limits);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "it nests deeper than 64 levels");
    }
    // White space between values is no value.
    EXPECT_EQ(normalisedXmlPlist("<plist><array>" + std::string(70000, ' ') + "</array></plist>",
                                 PlistLimits{.maximumValues = 1})
                  .value(),
              "<plist><array></array></plist>");
    std::string wide = "<plist><array>";
    for (int i = 0; i < 70000; ++i) {
        wide += "<true/>";
    }
    EXPECT_EQ(normalisedXmlPlist(wide + "</array></plist>", limits).error(), "it holds more than 65536 values");
}

// Comments, processing instructions and CDATA sections hold no value, yet the XML reader makes a node
// of each, and each new node costs it more as they pile up: their count is bounded as the values' is,
// whatever their kind, each counted once however much markup it holds.
TEST(XmlPlistCheck, AsidesAreRefusedBeyondTheirLimit) {
    // The XML declaration counts as one of the asides, so three leaves room for two more after it.
    // In the second case declaration, comment, instruction and section make four; in the last,
    // without a declaration, three sections just fit.
    const PlistLimits limits{.maximumAsides = 3};
    const std::string head = "<?xml version=\"1.0\"?><plist><string>";
    const std::string tail = "</string></plist>";
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"the declaration and two comments", head + "<!-- a --><!-- <key> -->" + tail, true},
        {"the declaration, a comment, an instruction and a section", head + "<!---->x<?pi?><![CDATA[y]]>" + tail,
         false},
        {"the declaration and three comments", head + "<!----><!----><!---->" + tail, false},
        {"no declaration, three sections", "<plist><string><![CDATA[]]><![CDATA[]]><![CDATA[]]></string></plist>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = normalisedXmlPlist(c.text, limits);
        EXPECT_EQ(plain.has_value(), c.read) << (plain ? *plain : plain.error());
        // The message is read only where a refusal was both expected and given, since error() may
        // not be called on a result that holds a value.
        if (!c.read && !plain) {
            EXPECT_EQ(plain.error(), "it holds more than 3 comments, processing instructions and CDATA sections");
        }
    }
}

// The plain form holds the values alone, as libplist reads them from the original.
TEST(XmlPlistCheck, ThePlainFormKeepsTheValuesAndDropsEverythingElse) {
    const std::string original =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<!-- <array><array><array> -->\n<dict>\n"
        "  <key>CFBundleIdentifier</key><string>com.example.a&amp;b</string>\n"
        "  <?pi <array>?><key>Text</key><string>x &lt; \"y\"<!-- <dict> --> &gt; z <![CDATA[<array>]]></string>\n"
        "  <key>Build</key><integer>12</integer><key>Flag</key><true/>\n"
        "  <key>Empty</key><string/><key>List</key><array><real>1.5</real><data>AAEC</data></array>\n"
        "</dict>\n</plist>\n";
    const auto plain = normalisedXmlPlist(original, PlistLimits{});
    ASSERT_TRUE(plain) << plain.error();
    // The comment inside Text vanishes and the pieces around it join with the CDATA section into
    // one text. The section's <array> comes out escaped, and the plain quotes become entities, so
    // no markup can arise from content.
    EXPECT_EQ(*plain, "<plist><dict><key>CFBundleIdentifier</key><string>com.example.a&amp;b</string>"
                      "<key>Text</key><string>x &lt; &quot;y&quot; &gt; z &lt;array&gt;</string>"
                      "<key>Build</key><integer>12</integer><key>Flag</key><true/>"
                      "<key>Empty</key><string/><key>List</key><array><real>1.5</real><data>AAEC</data></array>"
                      "</dict></plist>");
    const auto tree = readPropertyList(original);
    ASSERT_TRUE(tree) << tree.error();
    char* text = nullptr;
    plist_get_string_val(plist_dict_get_item(tree->get(), "Text"), &text);
    EXPECT_STREQ(text, "x < \"y\" > z <array>");
    // libplist hands out a copy of the string that the caller must free.
    std::free(text);
    // The dictionary is at depth 0, List at 1 and its elements at 2. The arrays and the dictionary
    // written inside the comments, the instruction and the section add nothing.
    EXPECT_EQ(measure(tree->get()).depth, 2u);
}

// The two document types carry "]>" inside a quoted entity value and inside a comment. A scan that
// stopped at the first "]>" would see other markup after it than an XML parser does, which is why
// definitions there are refused outright.
TEST(XmlPlistCheck, WhatAReaderCouldTakeTwoWaysIsRefused) {
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"a document type that declares an entity",
         "<!DOCTYPE plist [<!ENTITY e \"]>\">]><plist><string>&e;</string></plist>",
         "its document type declares entities or other definitions"},
        {"a document type with a comment inside",
         "<!DOCTYPE plist [<!-- ]><array> -->]><plist><true/></plist>",
         "its document type declares entities or other definitions"},
        {"an undeclared entity", "<plist><string>&e;</string></plist>", "it is not well-formed XML"},
        {"an element inside a text value", "<plist><string>a<array/></string></plist>",
         "an element <array> stands inside a text value"},
        {"text beside the values of an array", "<plist><array>text<true/></array></plist>",
         "it holds text beside the values of a dictionary or an array"},
        {"an element no property list has", "<plist><dict><key>a</key><script/></dict></plist>",
         "it holds an element <script> no property list has"},
        {"a namespaced element", "<plist xmlns=\"urn:x\"><true/></plist>",
         "it holds an element <plist> no property list has"},
        {"a plist inside a value", "<plist><array><plist><true/></plist></array></plist>",
         "a <plist> element stands inside another value"},
        {"an element left open", "<plist><array><true/></plist>", "it is not well-formed XML"},
        {"no element at all", "<!-- nothing -->", "it is not well-formed XML"},
        {"binary garbage", std::string("\x00\x01\x02", 3), "it is not well-formed XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = normalisedXmlPlist(c.text, PlistLimits{});
        // The streamed text is evaluated only when the assertion fails, which is when a value
        // exists to be dereferenced.
        ASSERT_FALSE(plain) << *plain;
        EXPECT_EQ(plain.error(), c.error);
        EXPECT_FALSE(readPropertyList(c.text));
    }
}

// Attributes and long tags are refused before the XML reader sees them: the reader compares an
// element's attributes pair by pair, so one <key> of 90,000 took it half a minute.
TEST(XmlPlistCheck, AttributesAndLongTagsAreRefusedBeforeTheReader) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    const std::string tail = "<string>x</string></dict></plist>\n";
    std::string attributes = head + "<key";
    // The names run from a0 to a89999 and are all different, as a repeated attribute would already
    // be malformed XML.
    for (int i = 0; i < 90000; ++i) {
        attributes += fmt::format(" a{}=\"\"", i);
    }
    attributes += ">k</key>" + tail;
    // 2^19 spaces and no attribute: only the length of the tag can refuse it. The next text does
    // the same to an end tag.
    const std::string spaced = head + "<key" + std::string(std::size_t{1} << 19, ' ') + ">k</key>" + tail;
    const std::string spacedEnd = head + "<key>k</key" + std::string(4096, ' ') + ">" + tail;
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } refused[] = {
        {"a key of 90,000 attributes", attributes, "the element <key> carries attributes, which only <plist> may"},
        {"one attribute", head + "<key a='1'>k</key>" + tail,
         "the element <key> carries attributes, which only <plist> may"},
        {"an attribute on an empty element", "<plist><true x=\"1\"/></plist>",
         "the element <true> carries attributes, which only <plist> may"},
        {"a start tag of 512 KiB of white space", spaced, "it holds a tag longer than 256 bytes"},
        {"an end tag of 4 KiB of white space", spacedEnd, "it holds a tag longer than 256 bytes"},
        {"a <plist> tag that never ends", "<plist version=\"" + std::string(1000, '1') + "\"><true/></plist>",
         "it holds a tag longer than 256 bytes"},
        {"an internal document type, even an empty one", "<!DOCTYPE plist []><plist><true/></plist>",
         "its document type declares entities or other definitions"},
        {"a comment that never ends", "<plist><true/></plist><!-- <key a=''>", "it is not well-formed XML"},
        // Read as UTF-8 whatever it declares, markup written in another encoding is no markup at all: it
        // cannot hide a tag from the look before the reader.
        {"markup written in UTF-7",
         "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-plist+AD4-+ADw-key a=+ACIAIg-+AD4-k+ADw-/key+AD4-+ADw-/plist+AD4-",
         "it is not well-formed XML"},
    };
    // The key of 90,000 attributes is also far longer than 256 bytes, yet the attribute is what
    // gets reported, as the first one begins right after the name. The <plist> tag may have
    // attributes but is held to the same length.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto plain = normalisedXmlPlist(c.text, PlistLimits{});
        ASSERT_FALSE(plain) << *plain;
        EXPECT_EQ(plain.error(), c.error);
    }
    EXPECT_EQ(readPropertyList(attributes).error(),
              "the XML property list is refused: the element <key> carries attributes, which only <plist> may");

    // What is no tag is no attribute, and <plist> keeps its own; the declared encoding is not followed.
    const struct {
        const char* name;
        std::string text;
    } read[] = {
        {"tags in a comment, an instruction and a CDATA section",
         "<plist version=\"1.0\"><!-- <key a=''> --><?pi <key a=''>?><string><![CDATA[<key a=''>]]></string></plist>"},
        {"a version holding \">\"", "<plist version='1>0'><string>x</string></plist>"},
        {"white space inside tags", "<plist \n version=\"1.0\" ><string >x</string\t></plist >"},
        {"a byte-order mark", "\xef\xbb\xbf<plist><string>x</string></plist>"},
        {"a declaration of another encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>x</string></plist>"},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.name);
        const auto tree = readPropertyList(c.text);
        ASSERT_TRUE(tree) << tree.error();
        const plist_t value = plist_get_node_type(tree->get()) == PLIST_STRING ? tree->get() : nullptr;
        EXPECT_NE(value, nullptr);
    }
}

// The same list in both forms reads to the same tree; one over the size limit is not read at all.
TEST(BoundedPlist, BothFormsReadToTheSameTreeWithinTheSizeLimit) {
    const auto binary = readPropertyList(realisticBinary());
    ASSERT_TRUE(binary) << binary.error();
    // The trees are compared as XML text: binary to tree to text, then that text to a tree and to
    // text again. Both texts must agree to the byte.
    const auto xml = xmlOf(binary->get());
    const auto fromXml = readPropertyList(xml);
    ASSERT_TRUE(fromXml) << fromXml.error();
    EXPECT_EQ(xmlOf(fromXml->get()), xml);

    // The limit is set one byte below the size of a text that was just read without trouble, so
    // the size is the only reason to refuse it.
    EXPECT_EQ(readPropertyList(xml, PlistLimits{.maximumBytes = xml.size() - 1}).error(),
              "the property list is empty or larger than " + std::to_string(xml.size() - 1) + " bytes");
    EXPECT_FALSE(readPropertyList(""));
}

} // namespace
} // namespace quenlith::platform::plist
