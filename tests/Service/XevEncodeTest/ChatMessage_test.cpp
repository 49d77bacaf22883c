#include "Service/XevEncodeTest/ChatMessage.h"

#include "platform/com/Error.h"
#include "BotServer.h"
#include "fakes/Support.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using Json = nlohmann::ordered_json;

struct Outcome
{
    std::optional<HRESULT> Failure;
    std::vector<std::string> Lines;
};

Outcome Post(const std::string& text, bool markdown, const std::string& address, int64_t chat, const Net::HttpLimits& limits = {})
{
    Outcome outcome;
    try
    {
        Application::PostChatMessage(text, markdown, address, chat, [&](std::string_view line) { outcome.Lines.emplace_back(line); }, limits);
    }
    catch (const HResultException& e)
    {
        outcome.Failure = e.Result();
    }
    return outcome;
}

TEST(PostChatMessage, SendsTheBodyIntactAndSucceedsOnlyFor2xx)
{
    const std::string awkward = "Quote \" backslash \\ tab\t\nline two: Größe ✓ *not_markdown*";
    const struct
    {
        std::string Text;
        bool Markdown;
        int64_t Chat;
        const char* Options;
        std::optional<HRESULT> Failure;
    } cases[] = {
        { awkward, false, -1001234567890, "", std::nullopt },
        { awkward, true, 42, "--status 204", std::nullopt },
        { "report", false, 7, "--status 400", MakeHResult(0x80190190) },
    };
    for (const auto& c : cases)
    {
        BotServer server(c.Options);
        const Outcome outcome = Post(c.Text, c.Markdown, server.Address(), c.Chat);
        const std::vector<nlohmann::json> posts = server.Finish();
        EXPECT_EQ(outcome.Failure, c.Failure) << c.Options;
        ASSERT_EQ(posts.size(), 1u) << c.Options;
        EXPECT_EQ(posts[0]["path"], "/bot123456:SECRET/sendMessage");
        EXPECT_EQ(posts[0]["content_type"], "application/json");
        Json expected = { { "chat_id", c.Chat }, { "text", c.Text } };
        if (c.Markdown)
            expected["parse_mode"] = "MarkdownV2";
        EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>()), expected); // members, order and values
        const std::string origin = server.Address().substr(0, server.Address().rfind("/bot"));
        const std::vector<std::string> failureLine { "Chat notification to " + origin + "/*** failed: HTTP status 400" };
        EXPECT_EQ(outcome.Lines, c.Failure ? failureLine : std::vector<std::string> {});
    }
}

TEST(PostChatMessage, DeadServersFailWithinTheLimits)
{
    const TestSupport::TraceCapture trace;
    BotServer silent("--silent");
    const Outcome timedOut = Post("x", false, silent.Address(), 1, { std::chrono::milliseconds(5000), std::chrono::milliseconds(300) });
    EXPECT_EQ(silent.Finish().size(), 1u);
    EXPECT_EQ(timedOut.Failure, HResultFromWin32(12002));

    const Outcome refused = Post("x", false, "http://127.0.0.1:1/bot123456:SECRET", 1);
    EXPECT_EQ(refused.Failure, HResultFromWin32(12029));
    for (const Outcome* outcome : { &timedOut, &refused })
    {
        ASSERT_EQ(outcome->Lines.size(), 1u);
        EXPECT_TRUE(outcome->Lines[0].starts_with("Chat notification to http://127.0.0.1:")) << outcome->Lines[0];
        EXPECT_NE(outcome->Lines[0].find("/*** failed: "), std::string::npos) << outcome->Lines[0];
        EXPECT_EQ(outcome->Lines[0].find("SECRET"), std::string::npos) << outcome->Lines[0];
    }
    EXPECT_EQ(trace.LinesContaining("/***").size(), 2u);
    EXPECT_TRUE(trace.LinesContaining("SECRET").empty());
}

TEST(PostChatMessage, WithoutAnAddressIsSkippedWithOneLine)
{
    const Outcome outcome = Post("x", false, "", 1);
    EXPECT_FALSE(outcome.Failure);
    EXPECT_EQ(outcome.Lines, std::vector<std::string> { "Chat notification skipped: no bot address configured (\"Tg\" \"BaseAddress\")" });
}

TEST(RedactedAddress, HidesPathAndUserInformation)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://bots.example.org/bot1:SECRET", "https://bots.example.org/***" },
        { "http://user:SECRET@host:8080/x?y", "http://***@host:8080/***" },
        { "http://host:8080", "http://host:8080" },
        { "host/SECRET", "host/***" },
    };
    for (const auto& [address, shown] : cases)
        EXPECT_EQ(Application::RedactedAddress(address), shown);
}
} // namespace
