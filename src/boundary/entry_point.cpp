/*
 * Sorts the C++ exception being handled into a Failure by rethrowing it, so that each handler can
 * select by type.
 */
#include "boundary/entry_point.hpp"

#include <exception>
#include <new>

#include "graph/core_failure.hpp"

namespace meshway::py {

Failure failure_from_exception() noexcept {
  try {
    throw;
  } catch (const CoreFailure& failure) {
    return Failure::internal(failure.message, failure.where);
  } catch (const AllocationFailure& failure) {
    return Failure::out_of_memory(failure.bytes);
  } catch (const std::bad_alloc&) {
    // Must stand before std::exception, its base class, and reports 0 because it carries no size.
    return Failure::out_of_memory(0);
  } catch (const std::exception& exception) {
    return Failure::internal(exception.what());
  } catch (...) {
    return Failure::internal("unknown C++ exception");
  }
}

}  // namespace meshway::py
