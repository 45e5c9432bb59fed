#include "baselibrary/sha1.h"

#include <openssl/evp.h>

namespace Quarn {

namespace {
constexpr unsigned DIGEST_SIZE = 20;
}

Sha1::Sha1() : mpoContext(EVP_MD_CTX_new()), moDigest(DIGEST_SIZE), mbFinished(false)
{
    EVP_DigestInit_ex(mpoContext, EVP_sha1(), nullptr);
}

Sha1::Sha1(Sha1 const& other) : mpoContext(EVP_MD_CTX_new()), moDigest(other.moDigest), mbFinished(other.mbFinished)
{
    EVP_MD_CTX_copy_ex(mpoContext, other.mpoContext);
}

Sha1& Sha1::operator=(Sha1 const& other)
{
    if (this != &other) {
        EVP_MD_CTX_copy_ex(mpoContext, other.mpoContext);
        moDigest = other.moDigest;
        mbFinished = other.mbFinished;
    }
    return *this;
}

Sha1::~Sha1()
{
    EVP_MD_CTX_free(mpoContext);
}

void Sha1::reset()
{
    EVP_DigestInit_ex(mpoContext, EVP_sha1(), nullptr);
    mbFinished = false;
}

void Sha1::addData(void const* data, unsigned size)
{
    if (!mbFinished && size != 0)
        EVP_DigestUpdate(mpoContext, data, size);
}

void Sha1::addData(Extent const& extent)
{
    addData(extent.data(), extent.size());
}

Extent const& Sha1::result()
{
    if (!mbFinished) {
        unsigned int length = DIGEST_SIZE;
        EVP_DigestFinal_ex(mpoContext, reinterpret_cast<unsigned char*>(moDigest.data()), &length);
        mbFinished = true;
    }
    moDigest.offset(0);
    return moDigest;
}

} // namespace Quarn
