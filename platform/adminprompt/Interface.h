#pragma once

#include <QString>

#include <optional>

namespace ovelix {

// Why an administrator run failed; `message` is the system's own sentence
// when it gave one (a dismissed prompt, a refusal, a failing command).
struct AdminPromptError {
    std::optional<QString> message;
};

// Runs one shell line with administrator rights after the system's own
// prompt. Blocks the calling thread until the user has answered and the line
// has finished. The caller builds the line with shellLine() only.
class AdminPrompt {
public:
    virtual ~AdminPrompt() = default;
    virtual std::optional<AdminPromptError> runShellLine(const QString& line) = 0;
};

} // namespace ovelix
