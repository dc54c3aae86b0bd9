/*
 * Runs classify_health_answer over a table of statuses and bodies and checks the verdict's answer
 * and whether its error text is empty. Rows from 400 to 599 are not_ok whatever the body holds;
 * for 200, 399 and 600 the body decides.
 */
#include <gtest/gtest.h>

#include "checks/health.hpp"

namespace velmora {
namespace {

TEST(ClassifyHealthAnswer, JudgesStatusBeforeBody) {
    struct Case {
        long status;
        std::string body;
        HealthAnswer expected;
    };
    // The last two kinds of row differ in shape: a JSON object without the string "ok" under
    // status is not_ok, while an array, an empty body or plain text is an error.
    const Case cases[] = {
        {200, R"({"status":"ok"})", HealthAnswer::healthy},
        {200, R"({"uptime":3,"status":"ok","checks":[]})", HealthAnswer::healthy},
        {200, R"({"st\u0061tus":"\u006fk"})", HealthAnswer::healthy},
        {399, R"({"status":"ok"})", HealthAnswer::healthy},
        {600, R"({"status":"ok"})", HealthAnswer::healthy},
        {200, R"({"status":"OK"})", HealthAnswer::not_ok},
        {200, R"({"status":true})", HealthAnswer::not_ok},
        {200, R"({"state":"ok"})", HealthAnswer::not_ok},
        {400, R"({"status":"ok"})", HealthAnswer::not_ok},
        {503, R"({"status":"ok"})", HealthAnswer::not_ok},
        {599, "not json", HealthAnswer::not_ok},
        {200, R"(["status","ok"])", HealthAnswer::error},
        {200, "", HealthAnswer::error},
        {200, "status: ok", HealthAnswer::error},
        {600, "<html>", HealthAnswer::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const HealthVerdict verdict = classify_health_answer(c.status, c.body);
        EXPECT_EQ(verdict.answer, c.expected);
        // Error text goes with the error answer alone; not_ok must leave it empty.
        EXPECT_EQ(verdict.error.empty(), c.expected != HealthAnswer::error) << verdict.error;
    }
}

}  // namespace
}  // namespace velmora
