#include "core/compiler/Preprocessor.h"

#include "core/compiler/TextScan.h"

#include <string>

namespace ovelix {

namespace {

enum class TokenKind { identifier, open, close, negate, andOp, orOp };

struct Token {
    TokenKind kind;
    std::string_view text;
};

std::vector<Token> tokenize(std::string_view condition)
{
    std::vector<Token> tokens;
    std::size_t identifierStart = std::string_view::npos;
    const auto endIdentifier = [&](std::size_t end) {
        if (identifierStart != std::string_view::npos && end > identifierStart)
            tokens.push_back({ TokenKind::identifier, condition.substr(identifierStart, end - identifierStart) });
        identifierStart = std::string_view::npos;
    };
    for (std::size_t i = 0; i < condition.size(); ++i) {
        const char c = condition[i];
        if (c == ' ') {
            endIdentifier(i);
        } else if (c == '(' || c == ')' || c == '!') {
            endIdentifier(i);
            tokens.push_back({ c == '(' ? TokenKind::open : (c == ')' ? TokenKind::close : TokenKind::negate),
                condition.substr(i, 1) });
        } else if ((c == '&' || c == '|') && i + 1 < condition.size() && condition[i + 1] == c) {
            endIdentifier(i);
            tokens.push_back({ c == '&' ? TokenKind::andOp : TokenKind::orOp, condition.substr(i, 2) });
            ++i;
        } else if (identifierStart == std::string_view::npos) {
            identifierStart = i;
        }
    }
    endIdentifier(condition.size());
    return tokens;
}

// Recursive descent over the tokens; a missing operand reads as false and a
// missing ")" is accepted, so a malformed condition is read as far as it goes.
class ConditionReader {
public:
    explicit ConditionReader(const std::vector<Token>& tokens) : m_tokens(tokens) {}

    bool orExpression()
    {
        bool value = andExpression();
        while (peek(TokenKind::orOp)) {
            ++m_position;
            const bool right = andExpression();
            value = value || right;
        }
        return value;
    }

private:
    bool peek(TokenKind kind) const { return m_position < m_tokens.size() && m_tokens[m_position].kind == kind; }

    bool andExpression()
    {
        bool value = unary();
        while (peek(TokenKind::andOp)) {
            ++m_position;
            const bool right = unary();
            value = value && right;
        }
        return value;
    }

    bool unary()
    {
        bool invert = false;
        while (peek(TokenKind::negate)) {
            invert = !invert;
            ++m_position;
        }
        if (m_position >= m_tokens.size())
            return invert;
        const Token& token = m_tokens[m_position++];
        bool value = false;
        if (token.kind == TokenKind::open) {
            value = orExpression();
            if (peek(TokenKind::close))
                ++m_position;
        } else {
            value = Preprocessor::definedSymbols().contains(token.text);
        }
        return invert ? !value : value;
    }

    const std::vector<Token>& m_tokens;
    std::size_t m_position = 0;
};

} // namespace

const std::unordered_set<std::string_view>& Preprocessor::definedSymbols()
{
    static const std::unordered_set<std::string_view> kSymbols {
        "env_safari", "adguard_ext_safari", "cap_user_stylesheet",
    };
    return kSymbols;
}

bool Preprocessor::evaluateCondition(std::string_view condition)
{
    const std::vector<Token> tokens = tokenize(condition);
    return ConditionReader(tokens).orExpression();
}

bool Preprocessor::Blocks::accept(std::string_view line)
{
    if (line.size() >= 2 && line[0] == '!' && line[1] == '#') {
        const std::string_view control = textscan::trimSpaces(line.substr(2));
        if (textscan::startsWith(control, "if ")) {
            const bool condition = m_active && evaluateCondition(control.substr(3));
            m_open.push_back({ m_active, condition });
            m_active = condition;
            return false;
        }
        if (control == "else") {
            if (!m_open.empty())
                m_active = m_open.back().parentActive && !m_open.back().condition;
            return false;
        }
        if (control == "endif") {
            if (!m_open.empty()) {
                m_active = m_open.back().parentActive;
                m_open.pop_back();
            }
            return false;
        }
    }
    return m_active;
}

std::vector<std::string_view> Preprocessor::process(std::string_view text)
{
    std::vector<std::string_view> lines;
    lines.reserve(text.size() / 40 + 16);
    forEachActiveLine(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

} // namespace ovelix
