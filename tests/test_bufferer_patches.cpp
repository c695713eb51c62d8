// Records of the patch options and the streaming patch extractor: layouts, round trips,
// and the views a reloaded extractor rebuilds into its own buffers.
#include <gtest/gtest.h>

#include "bufferer/Bufferer.h"
#include "support/BuffererTestUtil.h"
#include "support/TempDir.h"
#include "video/MatVid.h"
#include "video/PatchExtractor.h"
#include "video/PatchOptions.h"

using namespace dttest;

namespace {

// Names and payload sizes of the records that follow each other in `bytes` from `at` to
// `end`, read with an independent walk over the layout.
std::vector<std::pair<std::string, int>> recordSequence(const Bytes& bytes, size_t at, size_t end) {
    // Each record is its name with a terminating zero, four version bytes, a 32-bit size and then
    // that many payload bytes. So the size sits 5 bytes past the terminator and the next record
    // starts 9 + size bytes past it. The walk never enters a payload, so starting inside one lists
    // that record's children. memcpy reads the size without assuming alignment, in the host's byte
    // order.
    std::vector<std::pair<std::string, int>> seq;
    while (at < end) {
        const size_t nameEnd = bytes.find('\0', at);
        const std::string name = bytes.substr(at, nameEnd - at);
        std::int32_t size;
        std::memcpy(&size, bytes.data() + nameEnd + 5, 4);
        seq.emplace_back(name, size);
        at = nameEnd + 9 + size;
    }
    return seq;
}

// An extractor over 4 x 6 frames that has completed its first window of 3 frames.
PatchExtractor filledExtractor(PatchOptions::norm_type norm) {
    // The record counts checked in ExtractorRecordOrder show six patch positions here, each patch
    // 3 frames by 2 by 2. The fixed generator seed makes the frames, and so the written bytes,
    // identical on every call.
    PatchExtractor pe(PatchOptions(2, 3, 2, 2, norm, 0.0, 0), 4, 6);
    const int sz[3] = {3, 4, 6};
    cv::Mat frames(3, sz, CV_64F);
    cv::RNG rng(3);
    rng.fill(frames, cv::RNG::UNIFORM, 0, 255);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(pe.addFrames(frames));
    return pe;
}

// Only the view's first element is checked: it lies inside the buffer's allocation when the view
// shares that storage instead of owning a copy.
bool viewsInto(const cv::Mat& view, const cv::Mat& buffer) {
    return view.data >= buffer.datastart && view.data < buffer.dataend;
}

}  // namespace

TEST(BuffererPatchLayout, PatchOptionsRecord) {
    TempDir tmp;
    const PatchOptions opt(cv::Point3i(7, 5, 20), cv::Point3i(4, 3, 2), PatchOptions::NORM_ZMUV, -0.5, 3);
    const Bytes bytes = writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(opt); });
    // 177 = a 21-byte header ("PatchOptions" with terminator 13, version 4, size 4) + two 58-byte
    // point records + a 17-byte normopt record + a 23-byte minvar record.
    EXPECT_EQ(bytes.size(), 177u);
    EXPECT_EQ(bytes, record("PatchOptions", point3Record(7, 5, 20) + point3Record(4, 3, 2) +
                                                byteRecord("normopt", 2) + doubleRecord("minvar", -0.5)));
    // Every field starts different from opt, so a match afterwards shows it was read. minvarf's 9
    // must survive because the record holds no minvarf.
    PatchOptions back(1, 1, 1, 1, PatchOptions::NORM_NONE, 0.0, 9);
    readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(back); });
    EXPECT_EQ(back.win, opt.win);
    EXPECT_EQ(back.step, opt.step);
    EXPECT_EQ(back.normopt, PatchOptions::NORM_ZMUV);
    EXPECT_EQ(back.minvar, -0.5);
    EXPECT_EQ(back.minvarf, 9) << "minvarf is not stored";

    // The same layout with normopt 3, one past the 2 that NORM_ZMUV writes above, must be refused
    // with a message naming the file.
    writeFileBytes(tmp.file("bad"), record("PatchOptions", point3Record(7, 5, 20) + point3Record(4, 3, 2) +
                                                               byteRecord("normopt", 3) + doubleRecord("minvar", 0)));
    EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("bad"), [&](Bufferer& b) { b.read(back); }); },
                              cv::Error::StsBackTrace, containing("bad option" + fileSuffix(tmp.file("bad"))), "read"));
}

TEST(BuffererPatchLayout, ExtractorRecordOrder) {
    TempDir tmp;
    const PatchExtractor pe = filledExtractor(PatchOptions::NORM_ZM);
    const Bytes bytes = writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(pe); });
    // The whole file must be a single top-level record.
    const auto outer = recordSequence(bytes, 0, bytes.size());
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].first, "PatchExtractor");
    // 23 = 14 name characters + terminator + 4 version bytes + 4 size bytes, so the outer payload
    // runs to the end of the file.
    EXPECT_EQ(static_cast<size_t>(outer[0].second), bytes.size() - 23);
    // Walking from offset 23 lists the extractor's own records in order. One point is stored under
    // its type name "Point3i" rather than a field name.
    const auto inner = recordSequence(bytes, 23, bytes.size());
    const std::vector<std::string> names{"PatchOptions", "vrows", "vcols", "locyx", "locyx_mask", "locz",
                                         "curz", "nextz", "Point3i", "allx", "ally", "vbuf", "vbuf_zm",
                                         "patches", "flag_zm", "frame_center", "frame_patches"};
    ASSERT_EQ(inner.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(inner[i].first, names[i]) << i;
    // 6 positions: 6 points of 8 bytes, 6 flags; buffers 3 x 4 x 6 reals; 6 patches of
    // 3 x 2 x 2 reals stored in full although they are views.
    EXPECT_EQ(inner[3].second, 4 + 6 * 8);
    EXPECT_EQ(inner[4].second, 4 + 6);
    // 83 is the matrix header: a 17-byte isempty flag, a 4-byte type, a 58-byte shape point and a
    // 4-byte element size. 72 = 3 x 4 x 6 doubles.
    EXPECT_EQ(inner[11].second, 83 + 72 * 8);
    // Each patch is a "Mat" record: 12 bytes of name, version and size, the 83-byte header, then
    // 12 doubles.
    EXPECT_EQ(inner[13].second, 4 + 6 * (4 + 4 + 4 + 83 + 12 * 8));
    EXPECT_EQ(inner[15].second, 83 + 24 * 8);
    // frame_center holds one 4 x 6 frame and frame_patches holds two.
    EXPECT_EQ(inner[16].second, 83 + 2 * 24 * 8);
}

TEST(BuffererPatchRoundTrip, ReloadedExtractorRebuildsItsViews) {
    TempDir tmp;
    for (auto norm : {PatchOptions::NORM_NONE, PatchOptions::NORM_ZM, PatchOptions::NORM_ZMUV}) {
        SCOPED_TRACE(norm);
        const PatchExtractor pe = filledExtractor(norm);
        const Bytes bytes = writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(pe); });
        PatchExtractor back;
        // A stale entry. The size check below fails if reading appends instead of replacing.
        back.patches = {cv::Mat::eye(2, 2, CV_64F)};  // replaced, not appended to
        readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(back); });

        EXPECT_EQ(back.vrows, 4);
        EXPECT_EQ(back.vcols, 6);
        EXPECT_EQ(back.locyx, pe.locyx);
        EXPECT_EQ(back.locyx_mask, pe.locyx_mask);
        EXPECT_EQ(back.locz, pe.locz);
        EXPECT_EQ(back.curz, pe.curz);
        EXPECT_EQ(back.nextz, pe.nextz);
        EXPECT_EQ(back.coff, pe.coff);
        EXPECT_EQ(back.allx, pe.allx);
        EXPECT_EQ(back.ally, pe.ally);
        EXPECT_EQ(back.flag_zm, pe.flag_zm);
        EXPECT_TRUE(sameBits(back.vbuf, pe.vbuf));
        EXPECT_TRUE(sameBits(back.vbuf_zm, pe.vbuf_zm));
        ASSERT_EQ(back.patches.size(), pe.patches.size());
        for (size_t i = 0; i < pe.patches.size(); ++i) EXPECT_TRUE(sameBits(back.patches[i], pe.patches[i])) << i;
        EXPECT_TRUE(sameBits(back.frame_center, pe.frame_center));
        EXPECT_TRUE(sameBits(back.frame_patches, pe.frame_patches));

        // Rewriting the reloaded extractor must reproduce the bytes exactly, so nothing the reader
        // rebuilt drifts from what was stored.
        EXPECT_TRUE(writeContainer(tmp.file("g"), [&](Bufferer& b) { b.write(back); }) == bytes)
            << "rewritten bytes differ";

        // Views share the reloaded buffers; normalised patches are matrices of their own.
        const cv::Mat& source = norm == PatchOptions::NORM_ZM ? back.vbuf_zm : back.vbuf;
        for (const cv::Mat& p : back.patches) EXPECT_EQ(viewsInto(p, source), norm != PatchOptions::NORM_ZMUV);
        EXPECT_TRUE(viewsInto(back.frame_center, back.vbuf));
        EXPECT_TRUE(viewsInto(back.frame_patches, back.vbuf));
        if (norm != PatchOptions::NORM_ZMUV) {
            // Writing at frame 1, row loc.y + 1, column loc.x + 1 of the buffer must show at (1,
            // 1, 1) of patch 5. This proves patch 5 is a view starting at its stored position and
            // at the buffer's frame 0. The const_cast is needed only because source is a const
            // reference.
            const cv::Point loc = back.locyx[5];
            const_cast<cv::Mat&>(source).at<double>(1, loc.y + 1, loc.x + 1) = -7.0;
            EXPECT_EQ(back.patches[5].at<double>(1, 1, 1), -7.0);
        }
    }
}

TEST(BuffererPatchRoundTrip, PatchCountFollowsThePositions) {
    // 6 positions with 8 or 3 stored patches reload with 6: views for NORM_NONE and
    // NORM_ZM, for NORM_ZMUV the stored matrices followed by empty ones.
    TempDir tmp;
    for (auto norm : {PatchOptions::NORM_NONE, PatchOptions::NORM_ZMUV}) {
        for (size_t stored : {8u, 3u}) {
            SCOPED_TRACE(std::to_string(norm) + " with " + std::to_string(stored) + " stored");
            PatchExtractor pe = filledExtractor(norm);
            // Resizing to 8 appends two 2 x 2 matrices of ones and resizing to 3 drops three, so
            // the file disagrees with its 6 positions.
            pe.patches.resize(stored, cv::Mat::ones(2, 2, CV_64F));
            writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(pe); });
            PatchExtractor back;
            readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(back); });
            // The count is taken from the positions, not from the stored list.
            ASSERT_EQ(back.patches.size(), 6u);
            for (size_t i = 0; i < 6; ++i) {
                // For NORM_NONE, stored matrices are dropped in favour of views. For NORM_ZMUV, at
                // most the first 6 stored ones are kept and any missing ones stay empty.
                if (norm == PatchOptions::NORM_NONE)
                    EXPECT_TRUE(viewsInto(back.patches[i], back.vbuf)) << i;
                else if (i < stored)
                    EXPECT_TRUE(sameBits(back.patches[i], pe.patches[i])) << i;
                else
                    EXPECT_TRUE(back.patches[i].empty()) << i;
            }
        }
    }
}

TEST(BuffererPatchErrors, OneFrameWindowCannotBeRebuilt) {
    TempDir tmp;
    // A one-frame window, so a single 4 x 4 frame completes it.
    PatchExtractor pe(PatchOptions(2, 1, 2, 1, PatchOptions::NORM_NONE, 0.0, 0), 4, 4);
    ASSERT_TRUE(pe.addFrames(cv::Mat::ones(4, 4, CV_64F)));
    writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(pe); });
    PatchExtractor back;
    // A one-frame buffer reloads as a two-dimensional matrix, as MatrixShapesAndTargetStorage
    // shows, so rebuilding the views fails the three-dimension assertion, and the message names
    // the file.
    EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(back); }); },
                              cv::Error::StsAssert, containing("vid.dims == 3" + fileSuffix(tmp.file("f")))));
}

TEST(BuffererPatchErrors, PositionsOutsideTheBufferRaise) {
    TempDir tmp;
    struct Case {
        const char* label;
        std::function<void(PatchExtractor&)> damage;
    } cases[] = {
        {"position beyond the columns", [](PatchExtractor& pe) { pe.locyx[0].x = 5; }},
        {"position at the largest int", [](PatchExtractor& pe) { pe.locyx[0].y = INT_MAX; }},
        {"negative position", [](PatchExtractor& pe) { pe.locyx[0].x = -1; }},
        {"centre frame beyond the buffer", [](PatchExtractor& pe) { pe.coff.z = 3; }},
        {"step beyond the buffer", [](PatchExtractor& pe) { pe.patopt.step.z = 9; }},
    };
    // Each case damages one field of a fresh, valid extractor. The writer stores it, and only the
    // reader's bounds checks can catch it. Column 5 of 6 leaves no room for a 2-wide patch.
    // INT_MAX overflows once anything is added. -1 lies before the buffer. Centre frame 3 and a
    // step of 9 exceed frames 0 to 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PatchExtractor pe = filledExtractor(PatchOptions::NORM_NONE);
        c.damage(pe);
        writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(pe); });
        PatchExtractor back;
        // kAnyCode: only the file name is required in the message, whatever check fires.
        EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(back); }); },
                                  kAnyCode, namingFile(tmp.file("f"))));
    }
}

TEST(BuffererPatchErrors, EveryTruncationOfAnExtractorRaises) {
    TempDir tmp;
    // A small extractor keeps the file short: 2 positions.
    PatchExtractor pe(PatchOptions(2, 2, 2, 2, PatchOptions::NORM_ZM, 0.0, 0), 2, 4);
    const int sz[3] = {2, 2, 4};
    // A constant value of 1.5 fills both 2 x 4 frames.
    ASSERT_TRUE(pe.addFrames(cv::Mat(3, sz, CV_64F, cv::Scalar(1.5))));
    const Bytes file = writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(pe); });
    // The reader lambda builds a fresh extractor on every call, so no attempt inherits state from
    // an earlier one.
    expectEveryTruncationRaises(file, tmp.file("cut"), [](Bufferer& b) {
        PatchExtractor back;
        b.read(back);
    });
}
