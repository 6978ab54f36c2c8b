// The registered resource table and the look-ups in it.
#include <atomic>

#include "afx/afxres.h"

namespace afx {
namespace {

std::atomic<const ResourceTable*> g_table{nullptr};

}  // namespace

ResourceRegistration::ResourceRegistration(const ResourceTable* table) {
    // Only the pointer is kept, so the table must outlive every look-up. A later registration
    // replaces the earlier one.
    g_table = table;
}

const DialogTemplate* FindDialog(UINT id) {
    // Read once, so count and array belong to the same table. With no table registered the loop
    // does not run.
    const ResourceTable* t = g_table;
    for (int i = 0; t && i < t->dialogCount; ++i) {
        if (t->dialogs[i].id == id) return &t->dialogs[i];
    }
    return nullptr;
}

// The text belongs to the table; the caller must not free it. If an id occurs twice, the first
// entry wins.
const char* FindString(UINT id) {
    const ResourceTable* t = g_table;
    for (int i = 0; t && i < t->stringCount; ++i) {
        if (t->strings[i].id == id) return t->strings[i].text;
    }
    return nullptr;
}

bool HasIcon(UINT id) {
    const ResourceTable* t = g_table;
    for (int i = 0; t && i < t->iconCount; ++i) {
        if (t->icons[i] == id) return true;
    }
    return false;
}

}  // namespace afx
