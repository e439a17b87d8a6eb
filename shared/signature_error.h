#pragma once

#include "shared/error.h"

namespace km {

// A downloaded file that is not shown to be the maker's, complete and the one expected.
class SignatureError : public Error {
public:
    using Error::Error;
};

} // namespace km
