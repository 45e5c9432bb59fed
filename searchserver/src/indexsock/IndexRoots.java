package indexsock;

import java.io.IOException;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Deque;
import java.util.List;

/**
 * The directories under which the server opens and creates indexes, given at
 * start. A path is judged by where it really leads: the part of it that
 * exists is resolved by the file system (symbolic links and ".." followed),
 * the rest may hold neither "." nor "..", and the result must lie in a root
 * (or be one). Roots are resolved the same way when the server starts.
 * Immutable.
 */
final class IndexRoots {
    private final List<Path> roots;

    private IndexRoots(List<Path> roots) {
        this.roots = Collections.unmodifiableList(new ArrayList<>(roots));
    }

    /** The roots of these names; IllegalArgumentException names the first bad one. */
    static IndexRoots of(List<String> names) {
        List<Path> resolved = new ArrayList<>();
        for (String name : names) {
            try {
                resolved.add(resolve(name));
            } catch (IOException | ProtocolException e) {
                throw new IllegalArgumentException("bad index root " + name + ": " + e.getMessage());
            }
        }
        return new IndexRoots(resolved);
    }

    List<Path> paths() {
        return roots;
    }

    /**
     * Where the index path name leads, when that lies in a root. A path
     * outside every root is refused ("FA"), an unreadable one is malformed.
     */
    Path check(String name) throws ProtocolException, IOException {
        Path path = resolve(name);
        for (Path root : roots) {
            if (path.startsWith(root)) {
                return path;
            }
        }
        throw ProtocolException.refused("index path outside the index roots: " + name);
    }

    /** The real path of the existing part of name, followed by the rest of its names. */
    static Path resolve(String name) throws ProtocolException, IOException {
        if (name.isEmpty() || name.indexOf('\0') >= 0) {
            throw ProtocolException.malformed("bad index path");
        }
        Path existing;
        try {
            existing = Paths.get(name).toAbsolutePath();
        } catch (InvalidPathException e) {
            throw ProtocolException.malformed("bad index path: " + name);
        }
        Deque<Path> missing = new ArrayDeque<>();
        while (true) {
            Path real;
            try {
                real = existing.toRealPath();
            } catch (NoSuchFileException e) {
                Path parent = existing.getParent();
                if (parent == null) {
                    throw e;
                }
                missing.push(existing.getFileName());
                existing = parent;
                continue;
            }
            for (Path element : missing) {
                String text = element.toString();
                if (text.equals(".") || text.equals("..")) {
                    throw ProtocolException.malformed("bad index path: " + name);
                }
                real = real.resolve(element);
            }
            return real;
        }
    }
}
