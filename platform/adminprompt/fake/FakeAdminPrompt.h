#pragma once

#include "platform/adminprompt/Interface.h"

#include <QStringList>

namespace ovelix {

// Records every line it is given and answers as scripted. With
// `executeLines`, it runs the line with /bin/sh as the current user, with
// PKEXEC_UID set as pkexec would set it, and fails with the line's output
// when the line fails.
class FakeAdminPrompt final : public AdminPrompt {
public:
    std::optional<AdminPromptError> runShellLine(const QString& line) override;

    QStringList lines;
    std::optional<AdminPromptError> answer;
    bool executeLines = false;
};

} // namespace ovelix
