package indexsock;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;

import org.apache.lucene.index.FieldInfo;
import org.apache.lucene.index.FieldInfos;
import org.apache.lucene.index.StoredFieldVisitor;
import org.apache.lucene.util.BytesRef;

/**
 * The fields one search match carries in its reply, in reply order: the
 * requested ones in the order asked, each name's values in stored order, or
 * every stored field in stored order when none were asked. Values are UTF-8
 * as the index stores them, so that a page goes from the stored fields to
 * the reply without being decoded and encoded again. A value that is no
 * valid UTF-8 holds the bytes a decoding and an encoding would have made of
 * it, as the reply carried it when values went out as texts.
 */
final class StoredRow {
    final String[] names;
    final byte[][] values;

    StoredRow(String[] names, byte[][] values) {
        this.names = names;
        this.values = values;
    }

    /** A row of values as texts (a distinct search's, which compares them). */
    static StoredRow of(List<String[]> fields) {
        String[] names = new String[fields.size()];
        byte[][] values = new byte[fields.size()][];
        for (int i = 0; i < names.length; ++i) {
            names[i] = fields.get(i)[0];
            values[i] = fields.get(i)[1].getBytes(StandardCharsets.UTF_8);
        }
        return new StoredRow(names, values);
    }

    /**
     * The bytes of a stored value as the reply carries them: the value itself
     * when it is valid UTF-8, else what decoding it and encoding it again
     * makes (a text decoded as Java decodes UTF-8, with replacement
     * characters; a binary value as Lucene reads UTF-8).
     */
    static byte[] asReplied(byte[] value, boolean isBinary) {
        if (validUtf8(value)) {
            return value;
        }
        String text = isBinary ? new BytesRef(value).utf8ToString() : new String(value, StandardCharsets.UTF_8);
        return text.getBytes(StandardCharsets.UTF_8);
    }

    /** Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF). */
    static boolean validUtf8(byte[] bytes) {
        int i = 0;
        int n = bytes.length;
        while (i < n && bytes[i] >= 0) {
            ++i;
        }
        while (i < n) {
            int b = bytes[i] & 0xFF;
            if (b < 0x80) {
                ++i;
                continue;
            }
            int more;
            int low = 0x80;
            int high = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                more = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                more = 2;
                if (b == 0xE0) {
                    low = 0xA0;
                } else if (b == 0xED) {
                    high = 0x9F;
                }
            } else if (b >= 0xF0 && b <= 0xF4) {
                more = 3;
                if (b == 0xF0) {
                    low = 0x90;
                } else if (b == 0xF4) {
                    high = 0x8F;
                }
            } else {
                return false;
            }
            if (i + more >= n) {
                return false;
            }
            int second = bytes[i + 1] & 0xFF;
            if (second < low || second > high) {
                return false;
            }
            for (int k = 2; k <= more; ++k) {
                int c = bytes[i + k] & 0xFF;
                if (c < 0x80 || c > 0xBF) {
                    return false;
                }
            }
            i += more + 1;
        }
        return true;
    }

    /**
     * Reads the rows of one segment's documents, one visit each. The wanted
     * fields are found by the segment's field numbers, looked up once for
     * the segment.
     */
    static final class Reader extends StoredFieldVisitor {
        private final List<String> requested;
        // By field number: the field's place among those asked for, or -1.
        private final int[] byNumber;
        // The values of the document being visited, in stored order.
        private int count;
        private int[] slots = new int[8];
        private String[] names = new String[8];
        private byte[][] values = new byte[8][];
        private boolean[] binary = new boolean[8];

        /** requested: the distinct fields asked for in reply order; empty for all. */
        Reader(FieldInfos fieldInfos, List<String> requested) {
            this.requested = requested;
            int highest = -1;
            for (FieldInfo info : fieldInfos) {
                highest = Math.max(highest, info.number);
            }
            byNumber = new int[highest + 1];
            Arrays.fill(byNumber, -1);
            for (int position = 0; position < requested.size(); ++position) {
                FieldInfo info = fieldInfos.fieldInfo(requested.get(position));
                if (info != null) {
                    byNumber[info.number] = position;
                }
            }
        }

        /** Starts the next document of the segment. */
        void clear() {
            count = 0;
        }

        @Override
        public Status needsField(FieldInfo fieldInfo) {
            if (requested.isEmpty()) {
                return Status.YES;
            }
            int number = fieldInfo.number;
            return number < byNumber.length && byNumber[number] >= 0 ? Status.YES : Status.NO;
        }

        @Override
        public void stringField(FieldInfo fieldInfo, byte[] value) {
            add(fieldInfo, value, false);
        }

        @Override
        public void binaryField(FieldInfo fieldInfo, byte[] value) {
            add(fieldInfo, value, true);
        }

        @Override
        public void intField(FieldInfo fieldInfo, int value) {
            add(fieldInfo, Integer.toString(value).getBytes(StandardCharsets.UTF_8), false);
        }

        @Override
        public void longField(FieldInfo fieldInfo, long value) {
            add(fieldInfo, Long.toString(value).getBytes(StandardCharsets.UTF_8), false);
        }

        @Override
        public void floatField(FieldInfo fieldInfo, float value) {
            add(fieldInfo, Float.toString(value).getBytes(StandardCharsets.UTF_8), false);
        }

        @Override
        public void doubleField(FieldInfo fieldInfo, double value) {
            add(fieldInfo, Double.toString(value).getBytes(StandardCharsets.UTF_8), false);
        }

        private void add(FieldInfo fieldInfo, byte[] value, boolean isBinary) {
            if (count == slots.length) {
                int grown = 2 * count;
                slots = Arrays.copyOf(slots, grown);
                names = Arrays.copyOf(names, grown);
                values = Arrays.copyOf(values, grown);
                binary = Arrays.copyOf(binary, grown);
            }
            slots[count] = requested.isEmpty() ? 0 : byNumber[fieldInfo.number];
            names[count] = fieldInfo.name;
            values[count] = value;
            binary[count] = isBinary;
            ++count;
        }

        /** The row of the document visited since clear(). */
        StoredRow row() {
            if (requested.isEmpty()) {
                byte[][] out = new byte[count][];
                for (int i = 0; i < count; ++i) {
                    out[i] = asReplied(values[i], binary[i]);
                }
                return new StoredRow(Arrays.copyOf(names, count), out);
            }
            String[] rowNames = new String[count];
            byte[][] rowValues = new byte[count][];
            int at = 0;
            for (int position = 0; position < requested.size(); ++position) {
                for (int i = 0; i < count; ++i) {
                    if (slots[i] == position) {
                        rowNames[at] = requested.get(position);
                        rowValues[at] = asReplied(values[i], binary[i]);
                        ++at;
                    }
                }
            }
            return new StoredRow(rowNames, rowValues);
        }
    }
}
