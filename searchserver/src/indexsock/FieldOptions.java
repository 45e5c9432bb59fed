package indexsock;

import java.util.HashMap;
import java.util.Map;

/**
 * How the fields of a connection's documents are indexed, stored and
 * searched, from the option strings of its "FO" command: "V<n>" value kind
 * (1 int32, 2 int64, 3 date, 4 enumeration, 5 boolean; 0 text), "A<n>"
 * analyser (1 to 8; 0 none), "B" binary, "N" numeric, "U" not stored. Only
 * the first V and the first A count; other letters are ignored. A field
 * without options of its own takes the default options.
 */
final class FieldOptions {
    /** The parsed options of one field. */
    static final class Options {
        final int kind;
        final int analyzer;
        final boolean binary;
        final boolean numeric;
        final boolean stored;

        Options(String text) {
            int kindSeen = -1;
            int analyzerSeen = -1;
            boolean binaryFlag = false;
            boolean numericFlag = false;
            boolean storedFlag = true;
            for (int i = 0; i < text.length(); ++i) {
                char c = text.charAt(i);
                if (c == 'V' && kindSeen < 0) {
                    int n = numberBehind(text, i + 1);
                    kindSeen = n >= 1 && n <= 5 ? n : 0;
                } else if (c == 'A' && analyzerSeen < 0) {
                    int n = numberBehind(text, i + 1);
                    analyzerSeen = n >= 1 && n <= 8 ? n : 0;
                } else if (c == 'B') {
                    binaryFlag = true;
                } else if (c == 'N') {
                    numericFlag = true;
                } else if (c == 'U') {
                    storedFlag = false;
                }
            }
            kind = Math.max(kindSeen, 0);
            analyzer = Math.max(analyzerSeen, 0);
            binary = binaryFlag;
            numeric = numericFlag;
            stored = storedFlag;
        }

        /** Numbers held as numbers: the value kind is set and "N" is given. */
        boolean isNumber() {
            return numeric && kind != 0;
        }

        /** Padded numbers and flags: a value kind without "N". */
        boolean isPadded() {
            return !numeric && kind != 0;
        }

        private static int numberBehind(String text, int at) {
            int end = at;
            while (end < text.length() && text.charAt(end) >= '0' && text.charAt(end) <= '9') {
                ++end;
            }
            if (end == at) {
                return 0;
            }
            try {
                return Integer.parseInt(text.substring(at, end));
            } catch (NumberFormatException e) {
                return 0;
            }
        }
    }

    private Options defaults = new Options("");
    private final Map<String, Options> fields = new HashMap<>();

    void clear() {
        defaults = new Options("");
        fields.clear();
    }

    void setDefault(String text) {
        defaults = new Options(text);
    }

    void set(String field, String text) {
        fields.put(field, new Options(text));
    }

    Options get(String field) {
        Options options = fields.get(field);
        return options == null ? defaults : options;
    }
}
