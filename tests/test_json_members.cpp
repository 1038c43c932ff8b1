// An object's text split into its members' texts, and each member read on its own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/json_members.h"

using namespace tavilo;

namespace {

using NameAndValue = std::pair<std::string, std::string>;

std::vector<NameAndValue> names_and_values(const JsonObjectText& object) {
    std::vector<NameAndValue> out;
    for (const JsonMemberText& member : object.members) {
        // The member's text runs from its name to the end of its value.
        EXPECT_EQ(member.text.substr(0, member.name.size()), member.name);
        EXPECT_EQ(member.text.substr(member.text.size() - member.value.size()), member.value);
        out.emplace_back(member.name, member.value);
    }
    return out;
}

}  // namespace

TEST(JsonMembers, SplitsAnObjectIntoTheTextsOfItsMembers) {
    const std::string huge = "1" + std::string(400, '0');
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        const char* name;
        std::string text;
        std::vector<NameAndValue> members;
        bool broken_off;
    };
    const Case cases[] = {
        {"empty", " {\n} ", {}, false},
        {"white space and every kind of value",
         " {\"a\" : 1.5e3 ,\"b\":[true, {\"c\": null}],\n\"d\": \"x\", \"e\": {} }\n",
         {{"\"a\"", "1.5e3"},
          {"\"b\"", "[true, {\"c\": null}]"},
          {"\"d\"", "\"x\""},
          {"\"e\"", "{}"}},
         false},
        {"brackets and quotation marks inside strings",
         R"({"a\"}": "]\"}", "b": {"[": "}"}})",
         {{R"("a\"}")", R"("]\"}")"}, {"\"b\"", R"({"[": "}"})"}},
         false},
        {"a value the reader refuses keeps its place",
         "{\"a\": " + huge + ", \"b\": {\"v\": [" + huge + "]}, \"c\": 2}",
         {{"\"a\"", huge}, {"\"b\"", "{\"v\": [" + huge + "]}"}, {"\"c\"", "2"}},
         false},
        {"nesting of any depth", "{\"a\": " + deep + "}", {{"\"a\"", deep}}, false},
        {"zero bytes after the object, where the reader stops too",
         std::string("{\"a\": 1}\n\0\0x", 12),
         {{"\"a\"", "1"}},
         false},
        {"a missing comma", R"({"a": 1 "b": 2})", {{"\"a\"", "1"}}, true},
        {"cut short inside a value", R"({"a": 1, "b": {"c": [1, )", {{"\"a\"", "1"}}, true},
        {"cut short inside a string", R"({"a": 1, "b": "x)", {{"\"a\"", "1"}}, true},
        {"brackets that do not match", R"({"a": 1, "b": [1}, "c": 2})", {{"\"a\"", "1"}}, true},
        {"a trailing comma", R"({"a": 1,})", {{"\"a\"", "1"}}, true},
        {"text after the object", R"({"a": 1} {"b": 2})", {{"\"a\"", "1"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonObjectText object = split_json_object(c.text);
        EXPECT_EQ(names_and_values(object), c.members);
        EXPECT_EQ(object.broken_off, c.broken_off);
    }
}

TEST(JsonMembers, ATextThatIsNoObjectIsRefusedWithWhy) {
    struct Case {
        const char* name;
        std::string text;
        JsonFault fault;
    };
    const Case cases[] = {
        {"a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", JsonFault::byte_order_mark},
        {"an array", "[{\"a\": 1}]", JsonFault::not_an_object},
        {"a number", " 5 ", JsonFault::not_an_object},
        {"nothing but white space", " \n", JsonFault::syntax},
        {"no JSON", "a: 1", JsonFault::syntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            split_json_object(c.text);
            ADD_FAILURE() << "split";
        } catch (const JsonParseError& refused) {
            EXPECT_EQ(refused.fault(), c.fault) << refused.what();
        }
    }
}

// A member read alone is the member the whole object holds, nesting limit included: what the
// reader takes member by member, it would take in the whole object and the object written again.
TEST(JsonMembers, AMemberReadAloneIsTheMemberOfTheWholeObject) {
    const std::string text =
        R"({"k": {"response": {"big": 123456789012345678901234567890, "r": 1.0, "s": "請求書"}, )"
        R"("label": "a.png", "sent_at": 1.5}, "n": [1, 2]})";
    const Json whole = parse_json(text);
    const JsonObjectText object = split_json_object(text);
    ASSERT_EQ(object.members.size(), 2u);
    for (std::size_t i = 0; i < object.members.size(); ++i)
        EXPECT_EQ(parse_json_member(object.members[i].text), whole.as_object()[i]);

    // The object and 511 arrays are as deep as the reader goes; one array more is too deep,
    // alone as in the whole object.
    const auto nested = [](int arrays) {
        return "\"a\": " + std::string(arrays, '[') + std::string(arrays, ']');
    };
    EXPECT_EQ(parse_json_member(nested(511)),
              parse_json("{" + nested(511) + "}").as_object().front());
    EXPECT_FALSE(try_parse_json("{" + nested(512) + "}"));
    try {
        parse_json_member(nested(512));
        ADD_FAILURE() << "read";
    } catch (const JsonParseError& refused) {
        EXPECT_EQ(refused.fault(), JsonFault::too_deep);
    }
    EXPECT_THROW(parse_json_member("\"a\": 1, \"b\": 2"), JsonParseError) << "two members";
    EXPECT_THROW(parse_json_member("\"a\": 1" + std::string(400, '0')), JsonParseError);
}
