/*
 * Implements the locked list: every operation holds the mutex for its whole walk of the nodes, and
 * nodes are allocated before the lock is taken and, when taken off the head, freed after it is
 * released. Producers link at the tail and consumers unlink at the head. itemAdded is signalled
 * only when an append finds the list empty, and emptied when a removal leaves it empty, so waiters
 * in takeFromLockedList and waitForEmptyLockedList wake on those two changes.
 */
#include "ovusbd/base/lockedlist.h"

#include <errno.h>
#include <stdlib.h>

LockedList* createLockedList() {
  LockedList* list = static_cast<LockedList*>(calloc(1, sizeof(LockedList)));
  if (!list) return nullptr;
  // Each failure undoes, in reverse order, only what was already initialised before freeing the
  // list.
  if (pthread_mutex_init(&list->mutex, nullptr) != 0) {
    free(list);
    return nullptr;
  }
  if (pthread_cond_init(&list->itemAdded, nullptr) != 0) {
    pthread_mutex_destroy(&list->mutex);
    free(list);
    return nullptr;
  }
  if (pthread_cond_init(&list->emptied, nullptr) != 0) {
    pthread_cond_destroy(&list->itemAdded);
    pthread_mutex_destroy(&list->mutex);
    free(list);
    return nullptr;
  }
  list->head = nullptr;
  return list;
}

void destroyLockedList(LockedList* list) {
  if (!list) return;
  // No thread may be waiting on either condition or holding the mutex here; destroying them in
  // that state is undefined under pthreads.
  pthread_cond_destroy(&list->emptied);
  pthread_cond_destroy(&list->itemAdded);
  pthread_mutex_destroy(&list->mutex);
  free(list);
}

// Links node at the tail; the caller holds the mutex.
static void linkAtTail(LockedList* list, LockedListNode* node) {
  node->next = nullptr;
  if (!list->head) {
    list->head = node;
    // A consumer waits only while head is null, so only this change from empty to one item
    // signals; appends to a non-empty list wake no one.
    pthread_cond_signal(&list->itemAdded);
    return;
  }
  LockedListNode* tail = list->head;
  while (tail->next) tail = tail->next;
  tail->next = node;
}

// Unlinks and hands over every matching item; the caller holds the mutex.
static void removeMatching(LockedList* list, LockedListPredicate predicate,
                           LockedListDestructor destructor, const void* key,
                           void* destructorArg) {
  // Working through a pointer to the link unlinks the head and inner nodes the same way; the link
  // advances only past kept nodes, so two matches in a row are both removed.
  LockedListNode** link = &list->head;
  while (*link) {
    LockedListNode* node = *link;
    if (predicate(node->item, key)) {
      *link = node->next;
      if (destructor) destructor(node->item, destructorArg);
      free(node);
    } else {
      link = &node->next;
    }
  }
}

int appendToLockedList(LockedList* list, void* item) {
  // Allocated outside the lock so malloc never runs while others wait; on failure the list and
  // item are untouched.
  LockedListNode* node = static_cast<LockedListNode*>(malloc(sizeof(LockedListNode)));
  if (!node) return -ENOMEM;
  node->item = item;
  pthread_mutex_lock(&list->mutex);
  linkAtTail(list, node);
  pthread_mutex_unlock(&list->mutex);
  return 0;
}

bool findInLockedList(LockedList* list, LockedListPredicate predicate, const void* key) {
  bool found = false;
  pthread_mutex_lock(&list->mutex);
  for (LockedListNode* node = list->head; node; node = node->next) {
    if (predicate(node->item, key)) {
      found = true;
      break;
    }
  }
  pthread_mutex_unlock(&list->mutex);
  return found;
}

void removeFromLockedList(LockedList* list, LockedListPredicate predicate,
                          LockedListDestructor destructor, const void* key,
                          void* destructorArg) {
  pthread_mutex_lock(&list->mutex);
  // Remembered so that removing from an already empty list does not signal emptied.
  bool hadItems = list->head != nullptr;
  removeMatching(list, predicate, destructor, key, destructorArg);
  if (hadItems && !list->head) pthread_cond_signal(&list->emptied);
  pthread_mutex_unlock(&list->mutex);
}

int updateOrAppendInLockedList(LockedList* list, LockedListPredicate predicate,
                               LockedListDestructor destructor,
                               LockedListPostInsert postInsert, const void* key,
                               void* destructorArg, void* postArg, void* newItem) {
  // Matching items are unlinked and their nodes freed, so without a destructor nothing would take
  // them over.
  if (!destructor) return -EINVAL;
  LockedListNode* node = static_cast<LockedListNode*>(malloc(sizeof(LockedListNode)));
  if (!node) return -ENOMEM;
  node->item = newItem;
  pthread_mutex_lock(&list->mutex);
  // Removal and append happen under one lock, so no reader sees the list with neither the old item
  // nor the new one.
  removeMatching(list, predicate, destructor, key, destructorArg);
  linkAtTail(list, node);
  if (postInsert) postInsert(newItem, postArg);
  pthread_mutex_unlock(&list->mutex);
  return 0;
}

void clearLockedList(LockedList* list, LockedListDestructor destructor) {
  pthread_mutex_lock(&list->mutex);
  LockedListNode* node = list->head;
  while (node) {
    LockedListNode* next = node->next;
    if (destructor) destructor(node->item, nullptr);
    free(node);
    node = next;
  }
  list->head = nullptr;
  // Signalled even when the list was already empty, so a waiter cannot miss it.
  pthread_cond_signal(&list->emptied);
  pthread_mutex_unlock(&list->mutex);
}

void forEachInLockedList(LockedList* list, LockedListPredicate predicate,
                         LockedListAction action, const void* key, void* out,
                         int firstOnly) {
  pthread_mutex_lock(&list->mutex);
  for (LockedListNode* node = list->head; node; node = node->next) {
    if (predicate && !predicate(node->item, key)) continue;
    action(node->item, out);
    // Only the value 1 stops the walk; 2, for one, acts on every match.
    if (firstOnly == 1) break;
  }
  pthread_mutex_unlock(&list->mutex);
}

size_t countLockedList(LockedList* list) {
  size_t count = 0;
  pthread_mutex_lock(&list->mutex);
  for (LockedListNode* node = list->head; node; node = node->next) count++;
  pthread_mutex_unlock(&list->mutex);
  return count;
}

void* takeFromLockedList(LockedList* list) {
  pthread_mutex_lock(&list->mutex);
  while (!list->head) pthread_cond_wait(&list->itemAdded, &list->mutex);
  LockedListNode* node = list->head;
  list->head = node->next;
  if (!list->head) pthread_cond_signal(&list->emptied);
  pthread_mutex_unlock(&list->mutex);
  // The node is already unlinked, so no other thread can reach it once the mutex is released.
  void* item = node->item;
  free(node);
  return item;
}

void* waitForFirstInLockedList(LockedList* list) {
  pthread_mutex_lock(&list->mutex);
  while (!list->head) pthread_cond_wait(&list->itemAdded, &list->mutex);
  // The item stays linked; once the mutex is released another thread may take it.
  void* item = list->head->item;
  pthread_mutex_unlock(&list->mutex);
  return item;
}

bool takeFirstIfAny(LockedList* list, void** item) {
  pthread_mutex_lock(&list->mutex);
  LockedListNode* node = list->head;
  if (node) {
    list->head = node->next;
    if (!list->head) pthread_cond_signal(&list->emptied);
  }
  pthread_mutex_unlock(&list->mutex);
  // On false, *item is left as the caller set it.
  if (!node) return false;
  *item = node->item;
  free(node);
  return true;
}

void waitForEmptyLockedList(LockedList* list) {
  pthread_mutex_lock(&list->mutex);
  while (list->head) pthread_cond_wait(&list->emptied, &list->mutex);
  pthread_mutex_unlock(&list->mutex);
}
