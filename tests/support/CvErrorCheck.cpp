#include "support/CvErrorCheck.h"

namespace dttest {

::testing::AssertionResult raisesCvError(const std::function<void()>& f, int code, const std::string& err) {
    try {
        f();
    } catch (const cv::Exception& e) {
        if (e.code == code && e.err == err) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "raised code " << e.code << " \"" << e.err << "\", expected code " << code << " \"" << err << "\"";
    }
    return ::testing::AssertionFailure() << "nothing raised, expected code " << code << " \"" << err << "\"";
}

}  // namespace dttest
