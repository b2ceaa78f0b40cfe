/*
 * Parses requirement text into a tree of conditions and evaluates that tree against what is known
 * of a code object. Text passes through tokenize, whose tokens the Parser turns into immutable
 * nodes held by the Requirement; nothing is evaluated while parsing. For a check, chainOf first
 * reduces the code's certificates to a short list of facts, and evaluate then walks the tree with
 * that list and the CodeInformation. Syntax errors are reported with a byte offset by parse, while
 * a condition that cannot be met, such as one on a certificate position that does not exist, is
 * simply false.
 */
#include "platform/codesign/requirement.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "platform/crypto/hex.hpp"

namespace quenlith::platform::codesign {
namespace {

// Besides the work of parsing, this bounds the height of the tree: a long run of "and" or "or"
// without parentheses adds a level for each operator, and evaluate recurses through them.
constexpr std::size_t kMaximumTextBytes = 4096;
// Bounds the parser's recursion, which goes through expression, conjunction and primary once for
// each open parenthesis. The outermost one is met at depth 0, so 32 nested pairs are accepted and
// a 33rd is refused.
constexpr int kMaximumRequirementDepth = 32;
constexpr std::string_view kDeveloperIDApplicationField = "1.2.840.113635.100.6.1.13";
constexpr std::string_view kDeveloperIDAuthorityField = "1.2.840.113635.100.6.2.6";

enum class TokenKind { word, string, hash, open, close, openBracket, closeBracket, equals, end };

struct Token {
    TokenKind kind = TokenKind::end;
    std::string text;
    std::size_t offset = 0;
};

// The dot makes "subject.OU" and "field.1.2.840" single words, which the parser then splits by
// prefix. The cast is needed because isalnum is undefined for negative values, which a char from
// non-ASCII text can have.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

struct Failure {
    std::string message;
};

// On an error this sets `failure` and returns the tokens so far, without an end token. The caller
// must therefore look at `failure` first: the Parser relies on the end token to stay within the
// list.
std::vector<Token> tokenize(std::string_view text, std::optional<Failure>& failure) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    auto fail = [&](std::size_t at, std::string what) {
        failure = Failure{what + " at offset " + std::to_string(at)};
        return tokens;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
            const TokenKind kind = c == '(' ? TokenKind::open
                                   : c == ')' ? TokenKind::close
                                   : c == '[' ? TokenKind::openBracket
                                   : c == ']' ? TokenKind::closeBracket
                                              : TokenKind::equals;
            tokens.push_back(Token{kind, std::string(1, c), start});
            ++i;
            continue;
        }
        // Only an H directly before a quote starts a hash. In H "ab" the space makes it a word
        // followed by a string, and Hello is an ordinary word.
        const bool hash = c == 'H' && i + 1 < text.size() && text[i + 1] == '"';
        if (c == '"' || hash) {
            i += hash ? 2 : 1;
            std::string value;
            bool closed = false;
            while (i < text.size()) {
                const char d = text[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash may stand only before a quote or another backslash, so "a\"b"
                    // yields a"b while "a\n" is refused. The offset reported is that of the
                    // backslash.
                    if (i >= text.size() || (text[i] != '"' && text[i] != '\\')) {
                        return fail(i - 1, "unknown escape in a string");
                    }
                    value.push_back(text[i++]);
                    continue;
                }
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // UTF-8 text would be refused as control characters.
                if (static_cast<unsigned char>(d) < 0x20) {
                    return fail(i - 1, "control character in a string");
                }
                value.push_back(d);
            }
            if (!closed) {
                return fail(start, "unterminated string");
            }
            tokens.push_back(Token{hash ? TokenKind::hash : TokenKind::string, std::move(value), start});
            continue;
        }
        if (isWordCharacter(c)) {
            while (i < text.size() && isWordCharacter(text[i])) {
                ++i;
            }
            tokens.push_back(Token{TokenKind::word, std::string(text.substr(start, i - start)), start});
            continue;
        }
        return fail(start, std::string("unexpected character '") + c + "'");
    }
    tokens.push_back(Token{TokenKind::end, {}, text.size()});
    return tokens;
}

} // namespace

// One condition or operator of a parsed requirement. Nodes are const once built and operators own
// their operands through shared pointers, so a tree can be shared between copies without being
// cloned.
struct Requirement::Node {
    struct And {
        std::shared_ptr<const Node> left, right;
    };
    struct Or {
        std::shared_ptr<const Node> left, right;
    };
    struct Anchor {
        bool generic = false;
    };
    struct Identifier {
        std::string value;
    };
    struct CDHash {
        // The decoded bytes, 20 or 32 of them, not the hexadecimal text.
        std::string bytes;
    };
    struct CertificateOU {
        int position = 0; // 0 the leaf, -1 the root, N counted from the leaf
        std::string value;
    };
    struct CertificateField {
        int position = 0;
        std::string oid;
    };
    std::variant<And, Or, Anchor, Identifier, CDHash, CertificateOU, CertificateField> value;
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

// Recursive descent with one method for each level of precedence: expression handles "or",
// conjunction handles "and", and primary handles a single condition or a parenthesised expression.
// Each looks at the next token with peek and consumes it with take. A null node means that fail
// has recorded a message, and callers pass the null up at once without trying another reading. The
// token list must end with an end token.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr parseAll() {
        auto node = expression(0);
        // Anything left over is an error, so two conditions need an operator between them: anchor
        // apple identifier "x" fails with "unexpected 'identifier' at offset 13".
        if (node && peek().kind != TokenKind::end) {
            fail("unexpected '" + peek().text + "'");
            return nullptr;
        }
        return node;
    }

    const std::optional<Failure>& failure() const { return failure_; }

private:
    std::vector<Token> tokens_;
    std::size_t next_ = 0;
    std::optional<Failure> failure_;

    const Token& peek() const { return tokens_[next_]; }
    // The end token is returned but not passed, so next_ stays a valid index and peek needs no
    // bounds check.
    Token take() { return tokens_[next_ < tokens_.size() - 1 ? next_++ : next_]; }
    bool peekWord(std::string_view word) const { return peek().kind == TokenKind::word && peek().text == word; }

    NodePtr fail(std::string message) {
        // The first failure is kept because it is the closest to the cause. Its offset is that of
        // the next token to be read.
        if (!failure_) {
            failure_ = Failure{message + " at offset " + std::to_string(peek().offset)};
        }
        return nullptr;
    }

    // "or" binds more loosely than "and" because its operands are whole conjunctions: A or B and C
    // becomes Or{A, And{B, C}}. Repeated operators group to the left, so A or B or C becomes
    // Or{Or{A, B}, C}.
    NodePtr expression(int depth) {
        auto left = conjunction(depth);
        while (left && peekWord("or")) {
            take();
            auto right = conjunction(depth);
            if (!right) {
                return nullptr;
            }
            left = std::make_shared<const Node>(Node{Node::Or{left, right}});
        }
        return left;
    }

    NodePtr conjunction(int depth) {
        auto left = primary(depth);
        while (left && peekWord("and")) {
            take();
            auto right = primary(depth);
            if (!right) {
                return nullptr;
            }
            left = std::make_shared<const Node>(Node{Node::And{left, right}});
        }
        return left;
    }

    // A quoted string or a bare word that is not one of the language's operators.
    std::optional<std::string> value() {
        // Quoting is the way to give a value that is spelled like an operator: identifier "and" is
        // accepted, a bare and is not.
        if (peek().kind == TokenKind::string) {
            return take().text;
        }
        if (peek().kind == TokenKind::word && !peekWord("and") && !peekWord("or")) {
            return take().text;
        }
        fail("expected a string");
        return std::nullopt;
    }

    std::optional<int> position() {
        if (peek().kind != TokenKind::word) {
            fail("expected a certificate position");
            return std::nullopt;
        }
        const std::string word = take().text;
        if (word == "leaf") {
            return 0;
        }
        if (word == "root" || word == "anchor") {
            return -1;
        }
        // At most two digits, so stoi gets a number from 0 to 99 and cannot throw. The word -1 is
        // one token but fails the digit test; the root is reached only by name.
        if (!word.empty() && word.size() <= 2 &&
            std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::stoi(word);
        }
        fail("unknown certificate position '" + word + "'");
        return std::nullopt;
    }

    NodePtr primary(int depth) {
        if (peek().kind == TokenKind::open) {
            // Only parentheses raise the depth; operators at the same level pass it on unchanged.
            if (depth >= kMaximumRequirementDepth) {
                return fail("parentheses nested too deeply");
            }
            take();
            auto inner = expression(depth + 1);
            if (!inner) {
                return nullptr;
            }
            if (peek().kind != TokenKind::close) {
                return fail("expected ')'");
            }
            take();
            return inner;
        }
        if (peek().kind != TokenKind::word) {
            return fail(peek().kind == TokenKind::end ? std::string("unexpected end") : "unexpected '" + peek().text + "'");
        }
        const std::string keyword = peek().text;
        if (keyword == "anchor") {
            take();
            if (!peekWord("apple")) {
                return fail("only 'anchor apple' and 'anchor apple generic' are understood");
            }
            take();
            bool generic = false;
            // "generic" is optional, and any other word is left for the caller, which accepts it
            // only if it is an operator.
            if (peekWord("generic")) {
                take();
                generic = true;
            }
            return std::make_shared<const Node>(Node{Node::Anchor{generic}});
        }
        if (keyword == "identifier") {
            take();
            // The equals sign is optional here, so identifier "x" and identifier = "x" give the
            // same node, whereas subject.OU below insists on it.
            if (peek().kind == TokenKind::equals) {
                take();
            }
            auto text = value();
            if (!text) {
                return nullptr;
            }
            return std::make_shared<const Node>(Node{Node::Identifier{std::move(*text)}});
        }
        if (keyword == "cdhash") {
            take();
            if (peek().kind != TokenKind::hash) {
                return fail("expected H\"...\" after cdhash");
            }
            const std::string digits = take().text;
            // Only the lengths of a 20-byte and a 32-byte hash are taken. evaluate compares the
            // whole value, so 40 digits do not match as a prefix of a 32-byte cdhash.
            auto bytes = (digits.size() == 40 || digits.size() == 64) ? crypto::hexDecode(digits) : std::nullopt;
            if (!bytes) {
                return fail("a cdhash must be 40 or 64 hexadecimal digits");
            }
            return std::make_shared<const Node>(Node{Node::CDHash{std::move(*bytes)}});
        }
        if (keyword == "certificate") {
            take();
            auto at = position();
            if (!at) {
                return nullptr;
            }
            if (peek().kind != TokenKind::openBracket) {
                return fail("expected '['");
            }
            take();
            if (peek().kind != TokenKind::word) {
                return fail("expected a certificate field");
            }
            const std::string field = take().text;
            if (peek().kind != TokenKind::closeBracket) {
                return fail("expected ']'");
            }
            take();
            if (field == "subject.OU") {
                if (peek().kind != TokenKind::equals) {
                    return fail("expected '=' after subject.OU");
                }
                take();
                auto text = value();
                if (!text) {
                    return nullptr;
                }
                return std::make_shared<const Node>(Node{Node::CertificateOU{*at, std::move(*text)}});
            }
            // The length test guarantees a character after the six of "field.", without which
            // front() and back() below would be undefined.
            if (field.starts_with("field.") && field.size() > 6) {
                const std::string oid = field.substr(6);
                // Accepts 1.2.840 and refuses .1, 1. and 1..2. The identifier is later compared as
                // text, so a malformed one could only give a condition that silently never holds.
                bool wellFormed = oid.front() != '.' && oid.back() != '.' && oid.find("..") == std::string::npos &&
                                  std::all_of(oid.begin(), oid.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
                if (!wellFormed) {
                    return fail("malformed certificate field '" + field + "'");
                }
                if (peek().kind == TokenKind::equals) {
                    return fail("only the presence of a certificate field can be tested");
                }
                return std::make_shared<const Node>(Node{Node::CertificateField{*at, oid}});
            }
            return fail("unsupported certificate field '" + field + "'");
        }
        return fail("unknown requirement '" + keyword + "'");
    }
};

// What a code object's certificate chain shows at one position.
struct CertificateFacts {
    // No value for a certificate whose unit is not known; that compares unequal to every string,
    // so a subject.OU condition on it is false.
    std::optional<std::string> organisationalUnit;
    // The views do not own their text. Whatever is inserted must outlive the chain, as the
    // constants at the top do.
    std::set<std::string_view> fields;
};

// Builds the list that certificate conditions index, with the leaf first. Code signed with a
// certificate and anchor of its own gets two entries, so there position 1 and the root are the
// same certificate; vouched code gets three. Hence certificate 1[field.1.2.840.113635.100.6.2.6]
// holds for both, but the same test on the root holds only for the first. Other code gets an empty
// list, and its certificate conditions are all false.
std::vector<CertificateFacts> chainOf(const CodeInformation& code) {
    std::vector<CertificateFacts> chain;
    if (code.isSigned() && code.leafCertificate && code.anchor) {
        CertificateFacts leaf{code.leafCertificate->teamIdentifier, {}};
        // In this branch the field depends on the certificate's kind, so a requirement that asks
        // for it rejects leaves of other kinds even when their team matches.
        if (code.leafCertificate->kind == CertificateKind::developerIDApplication) {
            leaf.fields.insert(kDeveloperIDApplicationField);
        }
        chain.push_back(std::move(leaf));
        chain.push_back(CertificateFacts{std::nullopt, {kDeveloperIDAuthorityField}});
    } else if (code.vouched && code.leafCertificate) {
        // A vendor's Developer ID chain: leaf, Developer ID authority, root.
        chain.push_back(CertificateFacts{code.leafCertificate->teamIdentifier, {kDeveloperIDApplicationField}});
        chain.push_back(CertificateFacts{std::nullopt, {kDeveloperIDAuthorityField}});
        chain.push_back(CertificateFacts{std::nullopt, {}});
    }
    return chain;
}

// Position -1 means the last entry, whatever the length. Position 2 is the root of a three-entry
// chain but lies beyond a two-entry one, which gives null and makes the condition false. The empty
// case comes first because back() needs an entry.
const CertificateFacts* certificateAt(const std::vector<CertificateFacts>& chain, int position) {
    if (chain.empty()) {
        return nullptr;
    }
    if (position < 0) {
        return &chain.back();
    }
    return static_cast<std::size_t>(position) < chain.size() ? &chain[static_cast<std::size_t>(position)] : nullptr;
}

// Walks the tree recursively, and "and" and "or" stop at the first operand that decides the
// result. No condition has side effects, so the order of operands affects only the cost.
bool evaluate(const Node& node, const CodeInformation& code, const std::vector<CertificateFacts>& chain) {
    return std::visit(
        [&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Node::And>) {
                return evaluate(*n.left, code, chain) && evaluate(*n.right, code, chain);
            } else if constexpr (std::is_same_v<T, Node::Or>) {
                return evaluate(*n.left, code, chain) || evaluate(*n.right, code, chain);
            } else if constexpr (std::is_same_v<T, Node::Anchor>) {
                // Plain "anchor apple" accepts platform code alone. The generic form is wider and
                // also takes vouched code and signed code whose anchor is known.
                if (!n.generic) {
                    return code.platform;
                }
                return code.platform || code.vouched || (code.isSigned() && code.anchor.has_value());
            } else if constexpr (std::is_same_v<T, Node::Identifier>) {
                return code.identifier == n.value;
            } else if constexpr (std::is_same_v<T, Node::CDHash>) {
                return code.isSigned() && !code.cdhash.empty() && code.cdhash == n.bytes;
            } else if constexpr (std::is_same_v<T, Node::CertificateOU>) {
                const auto* certificate = certificateAt(chain, n.position);
                return certificate != nullptr && certificate->organisationalUnit == n.value;
            } else {
                // The remaining alternative is CertificateField. A new node type needs a branch of
                // its own above, or it ends up here and fails to compile unless it has the same
                // members.
                const auto* certificate = certificateAt(chain, n.position);
                return certificate != nullptr && certificate->fields.contains(n.oid);
            }
        },
        node.value);
}

} // namespace

std::expected<Requirement, CodeSigningError> Requirement::parse(std::string_view text) {
    auto refuse = [](std::string message) {
        return std::unexpected(
            CodeSigningError{CodeSigningErrorCode::invalidRequirement, "the requirement cannot be parsed: " + message});
    };
    // Refused before any token is made. The message spells out the limit, so it has to change with
    // kMaximumTextBytes.
    if (text.size() > kMaximumTextBytes) {
        return refuse("it is longer than 4096 bytes");
    }
    std::optional<Failure> failure;
    auto tokens = tokenize(text, failure);
    // Must be tested before the Parser is built, since a failed token list lacks the end token.
    if (failure) {
        return refuse(failure->message);
    }
    Parser parser(std::move(tokens));
    auto root = parser.parseAll();
    if (!root) {
        return refuse(parser.failure() ? parser.failure()->message : std::string("empty requirement"));
    }
    return Requirement(std::string(text), std::move(root));
}

bool Requirement::isSatisfiedBy(const CodeInformation& code) const {
    // A requirement without a tree is satisfied by nothing. The chain is built once here and
    // passed down, not rebuilt for each certificate condition.
    return root_ != nullptr && evaluate(*root_, code, chainOf(code));
}

// Produces text that Requirement::parse reads as And{And{identifier, anchor}, subject.OU}, so all
// three must hold. The identifier test compares the name alone; the other two tie that name to an
// accepted anchor and to one team.
std::string designatedRequirement(std::string_view identifier, std::string_view teamIdentifier) {
    return "identifier \"" + std::string(identifier) + "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
           std::string(teamIdentifier) + "\"";
}

} // namespace quenlith::platform::codesign
