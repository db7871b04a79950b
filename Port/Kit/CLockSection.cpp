/*
 * Passes Enter and Leave to the platform's recursive mutex; the guard pairs them on each scope
 * exit, exceptions included.
 */
#include "Port/Kit/CLockSection.h"

CLockSection::CLockSection() = default;

CLockSection::~CLockSection() = default;

void CLockSection::Enter() { mutex_.Lock(); }

void CLockSection::Leave() { mutex_.Unlock(); }

CLockSectionGuard::CLockSectionGuard(CLockSection& section) : section_(section) {
  section_.Enter();
}

CLockSectionGuard::~CLockSectionGuard() { section_.Leave(); }
