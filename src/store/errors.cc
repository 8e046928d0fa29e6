/*
 * Defines the store's single not-found error object and its message.
 */
#include "store/store.h"

namespace tallyport::store {

const base::Error ErrRecordNotFound("record not found");

}  // namespace tallyport::store
