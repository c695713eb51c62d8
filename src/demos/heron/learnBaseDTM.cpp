#include "heronFiles.h"
#include "heronModels.h"
#include "heronPaths.h"
#include "heronStages.h"

#include "bufferer/Bufferer.h"
#include "demos/common/stageUnit.h"
#include "platInd/platInd.h"
#include "utils/parallelUnits.h"

#include <algorithm>

void learnBaseDTM() {
    using namespace heron;
    PlatInd::makedir(baseDtmDir());

    const std::vector<std::string> names = readVideoList(videoListPath());

    // One unit per video, in parallel.
    runUnitsInOrder(static_cast<int>(names.size()), [&](int i) {
        const std::string& name = names[i];
        const std::string vpath = videoPath(name);
        const std::string dtmPath = baseDtmPath(name);
        // A name listed again is the unit of its first listing, which makes (or checks) the file.
        if (std::find(names.begin(), names.begin() + i, name) != names.begin() + i) {
            progress() << "Base DTM exists for: " << vpath << std::endl;
            return;
        }
        if (demos::unitDone(dtmPath, "Base DTM exists for: ", "Generating BaseDTM for: ", vpath)) {
            // Trusted only once it fits: the tag mixtures are learned from it.
            readBaseMixture(dtmPath);
            return;
        }

        // A fresh segmenter per video: nothing learned for one video carries over.
        VidSegm segm = baseLearner();
        segm.learnDTM(vpath, false);

        Bufferer out(dtmPath, std::ios::out | std::ios::binary);
        out.write(segm.dtm);
        out.close();
    });
}
