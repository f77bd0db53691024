#pragma once

#include "platform/filepanels/Interface.h"

#include <vector>

namespace ovelix {

// Records each panel asked for; the test answers it when it likes.
class FakeFilePanels final : public FilePanels {
public:
    struct Request {
        bool save = false;
        QString fileName; // suggested, for a save panel
        QString filter;
        Done done;
    };
    std::vector<Request> requests;

    void chooseSaveFile(QWidget*, const QString& fileName, const QString& filter, Done done) override
    {
        requests.push_back({true, fileName, filter, std::move(done)});
    }
    void chooseOpenFile(QWidget*, const QString& filter, Done done) override
    {
        requests.push_back({false, {}, filter, std::move(done)});
    }
    // Answers the last panel: a path, or none for a cancelled one.
    void answer(std::optional<QString> path)
    {
        auto done = std::move(requests.back().done);
        done(std::move(path));
    }
};

} // namespace ovelix
