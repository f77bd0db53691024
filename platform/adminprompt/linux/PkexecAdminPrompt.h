#pragma once

#include "platform/adminprompt/Interface.h"

namespace ovelix {

// pkexec /bin/sh -c LINE: polkit's agent shows the desktop's own prompt.
class PkexecAdminPrompt final : public AdminPrompt {
public:
    // pkexec at an absolute path; empty looks it up on PATH.
    explicit PkexecAdminPrompt(QString pkexec = {});
    std::optional<AdminPromptError> runShellLine(const QString& line) override;

    // pkexec's own exit statuses.
    static constexpr int dismissedStatus = 126;
    static constexpr int notAuthorizedStatus = 127;

private:
    QString m_pkexec;
};

} // namespace ovelix
