package indexsock;

import java.util.ArrayList;
import java.util.List;

/**
 * Reads one command text, from its code to its ending ";", by a strict
 * grammar (no white space inside a command, nothing guessed):
 *
 * <pre>
 * command  = code "(Seq(\"" digits "\")" { "," clause } [ ",ESO" ] ");"
 * clause   = "Expr(" ("M"|"S"|"N"|"E") ")"
 *          | "Re(" letters-and-digits { "," quoted } ")"
 *          | name "(" [ options "," ] quoted { "," quoted } ")"
 * name     = "De" | "Fd" | "Fi" | "So" | "In"
 * options  = one or more ASCII letters and digits
 * quoted   = '"' { any character but '"' and '\' | "\\" | "\"" } '"'
 * </pre>
 *
 * Leading white space before the code is allowed. A text whose envelope (code
 * and sequence) cannot be read gives an EnvelopeException, after which the
 * connection cannot answer; any other fault is a malformed command that is
 * answered under its sequence number.
 */
final class CommandParser {
    static final int MAX_CODE_LENGTH = 16;
    static final int MAX_SEQUENCE_DIGITS = 20;

    /** The envelope could not be read: no sequence number to answer with. */
    static final class EnvelopeException extends Exception {
        private static final long serialVersionUID = 1L;

        EnvelopeException(String message) {
            super(message);
        }
    }

    /** A malformed command whose code and sequence number are known. */
    static final class MalformedException extends Exception {
        private static final long serialVersionUID = 1L;

        final String code;
        final long sequence;

        MalformedException(String code, long sequence, String message) {
            super(message);
            this.code = code;
            this.sequence = sequence;
        }
    }

    private final String text;
    private int pos;
    private String code = "";
    private long sequence;

    private CommandParser(String text) {
        this.text = text;
    }

    static Command parse(String text) throws EnvelopeException, MalformedException {
        return new CommandParser(text).command();
    }

    private Command command() throws EnvelopeException, MalformedException {
        while (pos < text.length() && isWhite(text.charAt(pos))) {
            ++pos;
        }
        int start = pos;
        while (pos < text.length() && isLetter(text.charAt(pos))) {
            ++pos;
        }
        if (pos == start || pos - start > MAX_CODE_LENGTH) {
            throw new EnvelopeException("no command code");
        }
        code = text.substring(start, pos);
        if (!text.startsWith("(Seq(\"", pos)) {
            throw new EnvelopeException("no sequence clause");
        }
        pos += 6;
        start = pos;
        while (pos < text.length() && isDigit(text.charAt(pos))) {
            ++pos;
        }
        if (pos == start || pos - start > MAX_SEQUENCE_DIGITS || !text.startsWith("\")", pos)) {
            throw new EnvelopeException("bad sequence number");
        }
        try {
            sequence = Long.parseUnsignedLong(text.substring(start, pos));
        } catch (NumberFormatException e) {
            throw new EnvelopeException("sequence number out of range");
        }
        pos += 2;

        List<Command.Clause> clauses = new ArrayList<>();
        boolean queued = false;
        boolean returnSeen = false;
        while (pos < text.length() && text.charAt(pos) == ',') {
            ++pos;
            if (text.startsWith("ESO)", pos)) {
                pos += 3;
                queued = true;
                break;
            }
            if (returnSeen) {
                throw malformed("clause after the return clause");
            }
            Command.Clause clause = clause();
            returnSeen = clause.name.equals("Re");
            clauses.add(clause);
        }
        if (!text.startsWith(");", pos) || pos + 2 != text.length()) {
            throw malformed("bad end of command");
        }
        return new Command(code, sequence, clauses, queued);
    }

    private Command.Clause clause() throws MalformedException {
        int start = pos;
        while (pos < text.length() && isLetter(text.charAt(pos))) {
            ++pos;
        }
        String name = text.substring(start, pos);
        expect('(', "clause " + name + " has no opening parenthesis");
        List<String> values = new ArrayList<>();
        switch (name) {
            case "Expr": {
                if (pos >= text.length() || "MSNE".indexOf(text.charAt(pos)) < 0) {
                    throw malformed("bad group marker");
                }
                String kind = String.valueOf(text.charAt(pos++));
                expect(')', "bad group marker");
                return new Command.Clause(name, kind, values);
            }
            case "Re": {
                String options = token();
                while (pos < text.length() && text.charAt(pos) == ',') {
                    ++pos;
                    values.add(quoted());
                }
                expect(')', "bad return clause");
                return new Command.Clause(name, options, values);
            }
            case "De":
            case "Fd":
            case "Fi":
            case "So":
            case "In":
                break;
            default:
                throw malformed("unknown clause " + name);
        }
        String options = "";
        if (pos < text.length() && text.charAt(pos) != '"') {
            options = token();
            if (options.isEmpty()) {
                throw malformed("bad options in clause " + name);
            }
            expect(',', "bad options in clause " + name);
        }
        values.add(quoted());
        while (pos < text.length() && text.charAt(pos) == ',') {
            ++pos;
            values.add(quoted());
        }
        expect(')', "clause " + name + " is not closed");
        int min = name.equals("Fi") ? 3 : 1;
        int max = name.equals("Fi") ? 3 : name.equals("Fd") ? 2 : 1;
        if (values.size() < min || values.size() > max) {
            throw malformed("clause " + name + " has " + values.size() + " values");
        }
        if (name.equals("De") && !options.isEmpty()) {
            throw malformed("default clause with options");
        }
        return new Command.Clause(name, options, values);
    }

    private String token() {
        int start = pos;
        while (pos < text.length() && (isLetter(text.charAt(pos)) || isDigit(text.charAt(pos)))) {
            ++pos;
        }
        return text.substring(start, pos);
    }

    private String quoted() throws MalformedException {
        expect('"', "quoted text expected");
        StringBuilder value = new StringBuilder();
        while (pos < text.length()) {
            char c = text.charAt(pos++);
            if (c == '"') {
                return value.toString();
            }
            if (c == '\\') {
                if (pos >= text.length()) {
                    break;
                }
                char next = text.charAt(pos++);
                if (next != '\\' && next != '"') {
                    throw malformed("bad escape in quoted text");
                }
                value.append(next);
            } else {
                value.append(c);
            }
        }
        throw malformed("quoted text is not closed");
    }

    private void expect(char c, String message) throws MalformedException {
        if (pos >= text.length() || text.charAt(pos) != c) {
            throw malformed(message);
        }
        ++pos;
    }

    private MalformedException malformed(String message) {
        return new MalformedException(code, sequence, message);
    }

    static boolean isWhite(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    private static boolean isLetter(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    private static boolean isDigit(char c) {
        return c >= '0' && c <= '9';
    }
}
