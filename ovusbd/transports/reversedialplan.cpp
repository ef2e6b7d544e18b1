/*
 * Keeps the plan's entries, per-origin counters and due times consistent across the calls the
 * dialler makes. updateReverseDialPlan folds each fresh list value into entries,
 * takeDueReverseDials hands out due entries and counts them as dialling, and finishReverseDial,
 * owed once for each taken entry, lowers the count and sets the next due time. An entry leaves
 * entries only when it is both unlisted and not dialling, so each origin's dialling count matches
 * its entries marked dialling.
 */
#include "ovusbd/transports/reversedialplan.h"

#include <string.h>

#include <algorithm>

namespace {

// A linear search by exact text, where the first match wins; since update adds only texts not
// found, a list naming one entry twice yields one entry.
ReverseDialEntry* findEntry(ReverseDialPlan* plan, const std::string& text) {
    for (ReverseDialEntry& entry : plan->entries) {
        if (entry.text == text) {
            return &entry;
        }
    }
    return nullptr;
}

// Decided once, when an entry is created: a text is the administrator's only if it matches an item
// of the start list exactly.
ReverseEntryOrigin originOf(const ReverseDialPlan* plan, const std::string& text) {
    const auto& administrator = plan->administrator;
    return std::find(administrator.begin(), administrator.end(), text) != administrator.end()
               ? kReverseEntryAdministrator
               : kReverseEntryClient;
}

// An entry still dialling is kept, unlisted, so that finishReverseDial can find it and lower its
// origin's count.
void forgetUnlisted(ReverseDialPlan* plan) {
    auto& entries = plan->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const ReverseDialEntry& e) { return !e.listed && !e.dialling; }),
                  entries.end());
}

} // namespace

std::vector<std::string> splitReverseList(const char* list) {
    std::vector<std::string> items;
    if (list == nullptr) {
        return items;
    }
    // Items are taken verbatim, spaces included: "a,,b," gives a and b, and null gives nothing.
    for (const char* start = list;;) {
        const char* comma = strchr(start, ',');
        const size_t length = comma != nullptr ? size_t(comma - start) : strlen(start);
        if (length > 0) {
            items.emplace_back(start, length);
        }
        if (comma == nullptr) {
            return items;
        }
        start = comma + 1;
    }
}

void initReverseDialPlan(ReverseDialPlan* plan, const char* administratorList, int64_t periodMs,
                         uint32_t maxAdministratorDials, uint32_t maxClientDials) {
    plan->entries.clear();
    plan->administrator = splitReverseList(administratorList);
    plan->periodMs = periodMs;
    // A bound of 0 becomes 1, so each origin can have at least one dial running.
    plan->maxDials[kReverseEntryAdministrator] = maxAdministratorDials > 0 ? maxAdministratorDials : 1;
    plan->maxDials[kReverseEntryClient] = maxClientDials > 0 ? maxClientDials : 1;
    plan->dialling[kReverseEntryAdministrator] = 0;
    plan->dialling[kReverseEntryClient] = 0;
}

void updateReverseDialPlan(ReverseDialPlan* plan, const char* list, int64_t nowMs) {
    // Everything is marked unlisted first, then each item of the new list marks its entry again;
    // whatever stays unmarked is dropped unless it is dialling.
    for (ReverseDialEntry& entry : plan->entries) {
        entry.listed = false;
    }
    for (const std::string& text : splitReverseList(list)) {
        ReverseDialEntry* entry = findEntry(plan, text);
        if (entry == nullptr) {
            // A new entry is due at nowMs and has no failed dial yet.
            plan->entries.push_back({text, originOf(plan, text), true, false, false, nowMs});
        } else {
            entry->listed = true;
        }
    }
    forgetUnlisted(plan);
}

std::vector<ReverseDialEntry> takeDueReverseDials(ReverseDialPlan* plan, int64_t nowMs) {
    std::vector<ReverseDialEntry*> due;
    for (ReverseDialEntry& entry : plan->entries) {
        if (entry.listed && !entry.dialling && entry.dueMs <= nowMs) {
            due.push_back(&entry);
        }
    }
    // Entries whose last dial failed go after the others, in list order within each group, and the
    // bound is then applied per origin. With a client bound of 2 and due client entries A
    // (failed), B and C, the order is B, C, A, so B and C are taken and A stays due.
    std::stable_sort(due.begin(), due.end(),
                     [](const ReverseDialEntry* a, const ReverseDialEntry* b) { return !a->failedLast && b->failedLast; });
    std::vector<ReverseDialEntry> taken;
    for (ReverseDialEntry* entry : due) {
        uint32_t& dialling = plan->dialling[entry->origin];
        if (dialling >= plan->maxDials[entry->origin]) {
            continue;
        }
        dialling++;
        entry->dialling = true;
        taken.push_back(*entry);
    }
    return taken;
}

void finishReverseDial(ReverseDialPlan* plan, const std::string& text, bool connected, int64_t nowMs) {
    ReverseDialEntry* entry = findEntry(plan, text);
    // An unknown text, or an entry that is not dialling, changes nothing, so a repeated report
    // leaves the origin's count alone.
    if (entry == nullptr || !entry->dialling) {
        return;
    }
    entry->dialling = false;
    plan->dialling[entry->origin]--;
    entry->failedLast = !connected;
    // Whatever the outcome, the next turn comes periodMs after the dial ended, not after it
    // started.
    entry->dueMs = nowMs + plan->periodMs;
    // Drops the entry now if the list lost it while it was dialling.
    forgetUnlisted(plan);
}

int64_t nextReverseDialDue(const ReverseDialPlan* plan) {
    int64_t next = INT64_MAX;
    for (const ReverseDialEntry& entry : plan->entries) {
        // Entries of an origin at its bound are skipped; the result may lie in the past when an
        // entry is already due.
        const bool room = plan->dialling[entry.origin] < plan->maxDials[entry.origin];
        if (entry.listed && !entry.dialling && room && entry.dueMs < next) {
            next = entry.dueMs;
        }
    }
    return next;
}
