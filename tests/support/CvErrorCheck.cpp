/*
 * Matching of a raised cv::Exception against an expected code, message and function: raisesCvError
 * checks the three through matches and, on failure, reports the raised error beside the
 * expectation spelt out by describe; raisedMessage only captures the message.
 */
#include "support/CvErrorCheck.h"

namespace dttest {
namespace {

// The size test comes first so that the start offset cannot wrap below zero; an empty suffix
// always matches.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Equal and EndingWith look at the first part only; Containing falls through to the loop, where an
// empty list of parts matches every message.
bool matches(const std::string& err, const ErrText& text) {
    switch (text.kind) {
    case ErrText::Equal:
        return err == text.parts.front();
    case ErrText::EndingWith:
        return endsWith(err, text.parts.front());
    case ErrText::Containing:
        break;
    }
    for (const std::string& p : text.parts)
        if (err.find(p) == std::string::npos) return false;
    return true;
}

// "code -1 and a message containing "a", "b"" for the failure reports.
std::string describe(int code, const ErrText& text, const std::string& func) {
    // Indexed by ErrText::Kind, so its order must follow the enum: Equal, Containing, EndingWith.
    static const char* const how[] = {"equal to", "containing", "ending with"};
    std::string s = (code == kAnyCode ? std::string("any code") : "code " + std::to_string(code)) + " and ";
    if (text.kind == ErrText::Containing && text.parts.empty())
        s += "any message";
    else
        s += std::string("a message ") + how[text.kind];
    // For code -215 and containing("a", "b") the text reads: code -215 and a message containing
    // "a", "b".
    for (size_t i = 0; i < text.parts.size(); ++i) s += (i ? ", \"" : " \"") + text.parts[i] + "\"";
    if (!func.empty()) s += " from function \"" + func + "\"";
    return s;
}

}  // namespace

::testing::AssertionResult raisesCvError(const std::function<void()>& f, int code, const ErrText& text,
                                         const std::string& func) {
    try {
        f();
    } catch (const cv::Exception& e) {
        if ((code == kAnyCode || e.code == code) && matches(e.err, text) && (func.empty() || e.func == func))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "raised code " << e.code << " \"" << e.err << "\" from function \""
                                             << e.func << "\", expected " << describe(code, text, func);
    }
    return ::testing::AssertionFailure() << "nothing raised, expected " << describe(code, text, func);
}

std::string raisedMessage(const std::function<void()>& f, int code) {
    try {
        f();
    } catch (const cv::Exception& e) {
        if (code != kAnyCode) {
            // A different code fails the test without stopping it, and the message is still
            // returned.
            EXPECT_EQ(e.code, code) << e.err;
        }
        return e.err;
    }
    return "";
}

}  // namespace dttest
