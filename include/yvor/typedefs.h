/*
 * Forward declarations of the types that modules pass to each other by
 * pointer, so that a header can name a type without including its module.
 */
#ifndef YVOR_TYPEDEFS_H
#define YVOR_TYPEDEFS_H

/* Introduces struct tags together with plain type names, and defines none of them. A name taken
   from here is an incomplete type: it serves for pointers such as the AioContext * and Error **
   parameters in throttle.h, while sizeof, member access or a variable by value needs the header
   that defines the struct. Repeating an identical typedef is allowed, so timer.h can declare
   YVORTimer again, as long as the tag and the struct keyword stay the same. */
typedef struct AioContext AioContext;
typedef struct AioHandler AioHandler;
typedef struct AioWait AioWait;
typedef struct AIOCBInfo AIOCBInfo;
typedef struct BdrvChild BdrvChild;
typedef struct BdrvChildRole BdrvChildRole;
typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;
typedef struct BlockAIOCB BlockAIOCB;
typedef struct BlockBackend BlockBackend;
typedef struct BlockDriver BlockDriver;
typedef struct BlockDriverState BlockDriverState;
typedef struct CoMutex CoMutex;
typedef struct CoQueue CoQueue;
typedef struct CoRwlock CoRwlock;
typedef struct Coroutine Coroutine;
typedef struct Error Error;
typedef struct EventNotifier EventNotifier;
typedef struct HBitmap HBitmap;
typedef struct HBitmapIter HBitmapIter;
typedef struct Notifier Notifier;
typedef struct NotifierList NotifierList;
typedef struct Object Object;
typedef struct ObjectClass ObjectClass;
typedef struct ThreadPool ThreadPool;
typedef struct Visitor Visitor;
typedef struct YDict YDict;
typedef struct YList YList;
typedef struct YObject YObject;
typedef struct YString YString;
typedef struct YvorOpts YvorOpts;
typedef struct YvorOptsList YvorOptsList;
typedef struct YVORBH YVORBH;
typedef struct YVORIOVector YVORIOVector;
typedef struct YVORTimer YVORTimer;
typedef struct YVORTimerList YVORTimerList;
typedef struct YVORTimerListGroup YVORTimerListGroup;

#endif /* YVOR_TYPEDEFS_H */
