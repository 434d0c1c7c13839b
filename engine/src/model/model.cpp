/*
 * Gives each item kind the name that records and file names show; a value outside the enumerators
 * gives "Item".
 */
#include "model/model.hpp"

namespace vanta {

const char* item_kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Message: return "Message";
        case ItemKind::Event: return "Event";
        case ItemKind::Todo: return "Todo";
        case ItemKind::Journal: return "Journal";
    }
    return "Item";
}

}  // namespace vanta
