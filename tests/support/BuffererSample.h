#pragma once
// A container sample with every primitive, point and matrix record kind once, shared by
// the robustness tests and the reader's fuzz target (which seeds its corpus with it).
#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "bufferer/Bufferer.h"

namespace dttest {

// Every primitive, point and matrix record kind once, written and read in one order.
inline void writeSample(Bufferer& b) {
    b.write("K", 3);
    b.write("alpha", 0.5);
    b.write("opt", static_cast<unsigned char>(2));
    b.write("flag", true);
    b.write("ints", std::vector<int>{1, 2, 3});
    b.write("reals", std::vector<double>{0.25, 0.75});
    b.write("mask", std::vector<bool>{true, false});
    b.write("names", std::vector<std::string>{"a", "bc"});
    b.write("locyx", std::vector<cv::Point2i>{{1, 2}});
    b.write("pts", std::vector<cv::Point3i>{{1, 2, 3}});
    b.write("hist", std::vector<std::vector<int>>{{1, 2}, {}});
    b.write("prec", std::vector<std::vector<double>>{{0.5}});
    b.write(cv::Point3i(4, 5, 6));
    b.write("A", cv::Mat((cv::Mat_<double>(2, 2) << 1, 2, 3, 4)));
    const int sz[3] = {2, 1, 2};
    b.write("vol", cv::Mat(3, sz, CV_8U, cv::Scalar(7)));
    b.write("rgb", cv::Mat(1, 2, CV_64FC3, cv::Scalar(1, 2, 3)));
    b.write("Ymean", cv::Mat());
    b.write("list", std::vector<cv::Mat>{cv::Mat::eye(2, 2, CV_64F), cv::Mat()});
}

inline void readSample(Bufferer& b) {
    int k;
    double a;
    unsigned char o;
    bool f;
    std::vector<int> ints;
    std::vector<double> reals;
    std::vector<bool> mask;
    std::vector<std::string> names;
    std::vector<cv::Point2i> locyx;
    std::vector<cv::Point3i> pts;
    std::vector<std::vector<int>> hist;
    std::vector<std::vector<double>> prec;
    cv::Point3i p;
    cv::Mat A, vol, rgb, Ymean;
    std::vector<cv::Mat> list;
    b.read("K", k);
    b.read("alpha", a);
    b.read("opt", o);
    b.read("flag", f);
    b.read("ints", ints);
    b.read("reals", reals);
    b.read("mask", mask);
    b.read("names", names);
    b.read("locyx", locyx);
    b.read("pts", pts);
    b.read("hist", hist);
    b.read("prec", prec);
    b.read(p);
    b.read("A", A);
    b.read("vol", vol);
    b.read("rgb", rgb);
    b.read("Ymean", Ymean);
    b.read("list", list);
}

}  // namespace dttest
