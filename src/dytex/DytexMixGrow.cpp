/*
 * Drives learning with a growing number of components. Each learnWithSplitting overload checks the
 * schedule, presents its data as sequence blocks and hands learnScheduled a function that returns
 * them. learnScheduled makes all runs with one EMFitter: the schedule passes, then a final run
 * with the stricter termvalBest, and finally builds the Kalman filters for the training length.
 * checkSchedule fills in and validates the schedule, and growBySplitting adds components by
 * repeated splits.
 */
#include "utils/parallelUnits.h"
#include "dytex/DytexMix.h"

#include <iostream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "dytex/fit/SchedulePasses.h"
#include "dytex/fit/EMFitter.h"
#include "utils/raise.h"

void DytexMix::learnWithSplitting(const std::vector<cv::Mat>& Yin, EMOptions emopt) {
    checkSchedule(emopt.splitOpt.sched, emopt.K, "learnWithSplitting");
    // Converted by the first run, after its "Converting images..." line, and kept.
    cv::Mat Ycube;
    std::unique_ptr<CubeSequences> Y;
    learnScheduled(
        [&]() -> const SequenceBlocks& {
            // Ycube and Y live in this frame, so every later run and the final setupKFB reuse the
            // cube converted once.
            if (!Y) {
                Ycube = packVideos(Yin);
                Y = std::make_unique<CubeSequences>(Ycube);
            }
            return *Y;
        },
        emopt);
}

void DytexMix::learnWithSplitting(const cv::Mat& Ycube, EMOptions emopt) {
    checkSchedule(emopt.splitOpt.sched, emopt.K, "learnWithSplitting");
    const CubeSequences Y(checkSequenceCube(Ycube, "learnWithSplitting"));
    learnScheduled([&]() -> const SequenceBlocks& { return Y; }, emopt);
}

void DytexMix::learnWithSplitting(const SequenceBlocks& Y, EMOptions emopt) {
    checkSchedule(emopt.splitOpt.sched, emopt.K, "learnWithSplitting");
    CV_Assert(Y.count() > 0);
    learnScheduled([&]() -> const SequenceBlocks& { return Y; }, emopt);
}

void DytexMix::learnScheduled(const std::function<const SequenceBlocks&()>& sequences, EMOptions emopt) {
    // One fitter for every run over the same sequences: their arrays are made once.
    dytex_detail::EMFitter fitter(*this, emopt.K);
    const auto run = [&] {
        dytex_detail::EMFitter::begin(*this, emopt);
        fitter.run(sequences(), emopt, nullptr);
    };
    dytex_detail::runSchedulePasses(*this, emopt.splitOpt, emopt.K, "******************", run);

    // The lambda captures emopt by reference, so this change reaches the final run; the caller's
    // options are a separate copy and stay unchanged.
    emopt.termvalue = emopt.termvalBest;
    run();
    // Filters sized for the training length let the mixture classify sequences of that length
    // without another setupKFB.
    setupKFB(sequences().tau());
}

void DytexMix::checkSchedule(std::vector<int>& sched, int K, const char* func) {
    // K below 1 is refused only here: any nonempty schedule has a first entry of 1, which already
    // reaches such a K.
    if (K < 1 && sched.empty()) DT_RAISE_FOR(func, "K must be at least 1, got " + std::to_string(K));
    if (sched.empty())
        for (int k = 1; k <= K; k++) sched.push_back(k);
    if (sched[0] != 1) DT_RAISE_FOR(func, "schedule must start with 1!");
    bool reachesK = false;
    for (size_t p = 0; p < sched.size(); p++) {
        // Checked before the entry divides its successor.
        if (sched[p] < 1)
            DT_RAISE_FOR(func, "schedule entries must be positive, entry " + std::to_string(p) + " is " +
                                   std::to_string(sched[p]));
        // Integer ratio: the schedule 1, 2, 5 passes because 5 / 2 is 2.
        if (p > 0 && sched[p] / sched[p - 1] > 2)
            DT_RAISE_FOR(func, "cannot grow K more than 2 times previous");
        if (sched[p] >= K) reachesK = true;
    }
    if (!reachesK) DT_RAISE_FOR(func, "schedule never reaches K=" + std::to_string(K));

    progress() << "Growing schedule: ";
    for (int s : sched) progress() << s << " ";
    progress() << std::endl;
    progress() << "Ks: " << K << std::endl;
}

void DytexMix::growBySplitting(const DytexSplitParams& splitOpt, int s) {
    DytexSplitParams sp = DytexSplitParams::withCriteriaOf(splitOpt, -1);
    std::vector<int> mysplits;
    // A target of -1 makes each dytex_mix_split call push one new component, so the loop ends
    // after s - dt.size() splits.
    while (static_cast<int>(dt.size()) < s) {
        sp.ignore = mysplits;
        int ctg, csp;
        dytex_mix_split(sp, ctg, csp);
        // csp is -1 after a split that found nothing; SPLITP passes over that entry.
        mysplits.push_back(csp);
        mysplits.push_back(ctg);
    }
}
