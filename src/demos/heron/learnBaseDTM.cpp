#include "heronModels.h"
#include "heronPaths.h"
#include "heronStages.h"

#include "bufferer/Bufferer.h"
#include "platInd/platInd.h"

#include <iostream>

void learnBaseDTM() {
    using namespace heron;
    PlatInd::makedir(baseDtmDir());

    std::vector<std::string> names;
    Bufferer list(videoListPath(), std::ios::in | std::ios::binary);
    list.read("list", names);
    list.close();

    for (const std::string& name : names) {
        const std::string vpath = videoPath(name);
        const std::string dtmPath = baseDtmPath(name);
        if (PlatInd::fexist(dtmPath)) {
            std::cout << "Base DTM exists for: " << vpath << std::endl;
            // Trusted only once it fits: the tag mixtures are learned from it.
            readBaseMixture(dtmPath);
            continue;
        }
        std::cout << "Generating BaseDTM for: " << vpath << std::endl;

        // A fresh segmenter per video: nothing learned for one video carries over.
        VidSegm segm = baseLearner();
        segm.learnDTM(vpath, false);

        Bufferer out(dtmPath, std::ios::out | std::ios::binary);
        out.write(segm.dtm);
        out.close();
    }
}
