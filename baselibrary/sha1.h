#ifndef QUARN_SHA1_H
#define QUARN_SHA1_H

#include "baselibrary/buffer.h"

struct evp_md_ctx_st;

namespace Quarn {

// SHA-1 digest of a byte stream fed in parts. Once result() has been asked for,
// the digest is fixed until reset(): further data does not change it.
class Sha1 {
public:
    Sha1();
    Sha1(Sha1 const& other);
    Sha1& operator=(Sha1 const& other);
    ~Sha1();

    void reset();
    void addData(void const* data, unsigned size);
    void addData(Extent const& extent);
    // The 20 digest bytes, in the order SHA-1 defines.
    Extent const& result();

private:
    evp_md_ctx_st* mpoContext;
    Buffer moDigest;
    bool mbFinished;
};

} // namespace Quarn

#endif
