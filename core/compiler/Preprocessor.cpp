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

// Hands out the tokens of a condition one at a time, so a long condition
// costs no token array.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view condition) : m_text(condition) { advance(); }

    // The current token, or none at the end of the text.
    const Token* current() const { return m_has ? &m_token : nullptr; }
    bool at(TokenKind kind) const { return m_has && m_token.kind == kind; }
    void advance()
    {
        m_has = false;
        std::size_t identifierStart = std::string_view::npos;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            const bool pair = (c == '&' || c == '|') && m_at + 1 < m_text.size() && m_text[m_at + 1] == c;
            if (c == ' ' || c == '(' || c == ')' || c == '!' || pair) {
                if (identifierStart != std::string_view::npos) {
                    set(TokenKind::identifier, identifierStart, m_at);
                    return;
                }
                if (c == ' ') {
                    ++m_at;
                    continue;
                }
                const std::size_t length = pair ? 2 : 1;
                const TokenKind kind = c == '(' ? TokenKind::open
                    : c == ')'                  ? TokenKind::close
                    : c == '!'                  ? TokenKind::negate
                    : c == '&'                  ? TokenKind::andOp
                                                : TokenKind::orOp;
                set(kind, m_at, m_at + length);
                m_at += length;
                return;
            }
            if (identifierStart == std::string_view::npos)
                identifierStart = m_at;
            ++m_at;
        }
        if (identifierStart != std::string_view::npos)
            set(TokenKind::identifier, identifierStart, m_at);
    }

private:
    void set(TokenKind kind, std::size_t begin, std::size_t end)
    {
        m_token = { kind, m_text.substr(begin, end - begin) };
        m_has = true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    Token m_token {};
    bool m_has = false;
};

// Reads the grammar with an explicit stack instead of recursion: conditions
// come from downloaded lists, and one line of a hundred thousand "(" would
// otherwise overflow the thread's stack. A missing operand reads as false, a
// missing ")" is accepted and tokens after the first or-expression are
// ignored, so a malformed condition is read as far as it goes.
bool evaluate(std::string_view condition)
{
    // One entry per open "(": the "!"s in front of it and the partial values
    // of the expression around it, as three bits.
    enum : std::uint8_t { invertBit = 1, orBit = 2, andBit = 4 };
    std::vector<std::uint8_t> open;
    bool orValue = false; // OR of the finished and-expressions at this level
    bool andValue = true; // AND of the operands of the current and-expression
    Tokenizer tokens(condition);

    for (;;) {
        // An operand: any number of "!", then "(" or any single token.
        bool invert = false;
        while (tokens.at(TokenKind::negate)) {
            invert = !invert;
            tokens.advance();
        }
        if (tokens.at(TokenKind::open)) {
            tokens.advance();
            open.push_back((invert ? invertBit : 0) | (orValue ? orBit : 0) | (andValue ? andBit : 0));
            orValue = false;
            andValue = true;
            continue;
        }
        bool operand = false;
        if (const Token* token = tokens.current()) {
            operand = Preprocessor::definedSymbols().contains(token->text);
            tokens.advance();
        }
        operand = operand != invert;

        // Fold the operand in, then close every expression that ends here.
        for (;;) {
            andValue = andValue && operand;
            if (tokens.at(TokenKind::andOp)) {
                tokens.advance();
                break;
            }
            if (tokens.at(TokenKind::orOp)) {
                tokens.advance();
                orValue = orValue || andValue;
                andValue = true;
                break;
            }
            const bool value = orValue || andValue;
            if (open.empty())
                return value;
            if (tokens.at(TokenKind::close))
                tokens.advance();
            const std::uint8_t frame = open.back();
            open.pop_back();
            operand = value != ((frame & invertBit) != 0);
            orValue = (frame & orBit) != 0;
            andValue = (frame & andBit) != 0;
        }
    }
}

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
    return evaluate(condition);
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
