// The end report of korvan-lumora-cli, formatted directly.
#include <string>

#include <gtest/gtest.h>

#include "cli/run_report.h"

namespace {

// A module may return any value; the report must not cut its digits off.
TEST(CliReport, TokenResultsArePrintedWhole)
{
    constexpr CK_RV kWide = 0xFEDCBA9876543210UL;
    const std::string whole = "0xFEDCBA9876543210";

    cli::StatusReport status;
    status.moduleName = "module.so";
    status.moduleLoaded = true;
    status.auxTable = true;
    cli::TokenReport token;
    token.token.slot = 1;
    token.token.infoResult = kWide;
    status.tokens.push_back(token);
    cli::RunReport report;
    report.command = cli::Command::Status;
    report.status = status;
    for (const std::string& out : {cli::FormatText(report), cli::FormatJson(report)})
        EXPECT_NE(out.find("C_GetTokenInfo returned " + whole), std::string::npos) << out;

    report.status->slotListResult = kWide;
    const std::string text = cli::FormatText(report);
    EXPECT_NE(text.find("C_GetSlotList returned " + whole), std::string::npos) << text;
}

} // namespace
