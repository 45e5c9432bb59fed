package indexsock;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.util.EnumSet;
import java.util.Set;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * The token a connection must present before the server takes any other
 * command from it. It is read once at start from a file that only its owner
 * may read (its starter made it); the file is not followed through a symbolic
 * link. The token is printable ASCII without blanks, at most MAX_BYTES
 * long. It is compared in constant time and never traced. Immutable.
 *
 * A client proves nothing to a listener by sending the token, so before it
 * does it may ask the server to prove that it holds the token: the proof of a
 * challenge is the HMAC-SHA256 under the token of PROOF_CONTEXT followed by
 * the challenge, as lower-case hex. The challenge is the client's fresh random
 * text, so a proof is worth nothing to anyone but the one who asked.
 */
final class AccessToken {
    static final int MAX_BYTES = 1024;
    static final String PROOF_CONTEXT = "quarn-searchserver-proof:";

    private final byte[] token;

    private AccessToken(byte[] token) {
        this.token = token;
    }

    /** The token in the file; IllegalArgumentException says what is wrong with it. */
    static AccessToken load(Path file) {
        PosixFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException | UnsupportedOperationException e) {
            throw new IllegalArgumentException("cannot read token file " + file + ": " + e.getMessage());
        }
        if (!attributes.isRegularFile()) {
            throw new IllegalArgumentException("token file " + file + " is not a regular file");
        }
        Set<PosixFilePermission> others = EnumSet.of(
            PosixFilePermission.GROUP_READ, PosixFilePermission.GROUP_WRITE, PosixFilePermission.GROUP_EXECUTE,
            PosixFilePermission.OTHERS_READ, PosixFilePermission.OTHERS_WRITE, PosixFilePermission.OTHERS_EXECUTE);
        for (PosixFilePermission permission : attributes.permissions()) {
            if (others.contains(permission)) {
                throw new IllegalArgumentException("token file " + file + " may be read or written by others");
            }
        }
        if (attributes.size() > MAX_BYTES + 2) {
            throw new IllegalArgumentException("token file " + file + " is too long");
        }
        byte[] content;
        try (SeekableByteChannel channel = Files.newByteChannel(file, StandardOpenOption.READ,
                                                                LinkOption.NOFOLLOW_LINKS)) {
            ByteBuffer buffer = ByteBuffer.allocate(MAX_BYTES + 3);
            while (buffer.hasRemaining() && channel.read(buffer) > 0) {
                // Reads until the end or one byte past what a token file may hold.
            }
            content = new byte[buffer.position()];
            buffer.flip();
            buffer.get(content);
        } catch (IOException e) {
            throw new IllegalArgumentException("cannot read token file " + file + ": " + e.getMessage());
        }
        String text = new String(content, StandardCharsets.US_ASCII).trim();
        if (text.isEmpty() || text.length() > MAX_BYTES) {
            throw new IllegalArgumentException("token file " + file + " holds no usable token");
        }
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (c < 0x21 || c > 0x7e) {
                throw new IllegalArgumentException("token file " + file + " holds no usable token");
            }
        }
        return new AccessToken(text.getBytes(StandardCharsets.US_ASCII));
    }

    /** The proof of a challenge (see the class comment). */
    String prove(String challenge) {
        try {
            Mac mac = Mac.getInstance("HmacSHA256");
            mac.init(new SecretKeySpec(token, "HmacSHA256"));
            byte[] digest = mac.doFinal((PROOF_CONTEXT + challenge).getBytes(StandardCharsets.US_ASCII));
            StringBuilder hex = new StringBuilder(digest.length * 2);
            for (byte b : digest) {
                hex.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
            }
            return hex.toString();
        } catch (GeneralSecurityException e) {
            throw new IllegalStateException("HMAC-SHA256 is not available", e);
        }
    }

    /** Whether the text presented is the token. */
    boolean matches(String presented) {
        return MessageDigest.isEqual(token, presented.getBytes(StandardCharsets.UTF_8));
    }
}
