#include "utils/textFile.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <fstream>

void writeTextFile(const std::string& path, const std::string& contents) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::out | std::ios::trunc);
        if (!out.is_open()) CV_Error(cv::Error::StsBackTrace, "cannot open " + tmp + " for writing");
        out << contents;
        out.close();
        if (out.fail()) {
            std::remove(tmp.c_str());
            CV_Error(cv::Error::StsBackTrace, "cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        CV_Error(cv::Error::StsBackTrace, "cannot rename " + tmp + " to " + path);
    }
}
