// The throwing read_some and write_some that Beast's synchronous stream
// concepts ask for, over a stream's own error-code forms. The proxy's
// streams derive from it (naming it in a using-declaration, so that their
// own forms do not hide these) and call only the error-code forms.
#pragma once

#include <cstddef>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace kovra_app::local_proxy {

template <class Stream>
class ThrowingStreamCalls {
 public:
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = static_cast<Stream&>(*this).read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = static_cast<Stream&>(*this).write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }
};

}  // namespace kovra_app::local_proxy
