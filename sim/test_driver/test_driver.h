/*
 * The scripted test driver: a driver library whose answers a test programs
 * through a small state file, $KESTA_ROOT/testdriver/<variant>.state, which
 * the test and the driver both map. The driver also counts its calls there.
 * A zeroed state is a driver without devices that initialises with 1.
 */
#ifndef KESTA_TEST_DRIVER_H
#define KESTA_TEST_DRIVER_H

#include <stdint.h>

#define KESTA_TD_MAX_DEVICES 8

typedef struct kesta_td_device {
    char serial[64];
    char label[64];
    int32_t present;              /* listed by DeviceGetAllDevices */
    int32_t serial_result;        /* nonzero: DeviceGetSerialNumber answers this */
    int32_t label_not_logged_in;  /* DeviceGetLabel answers -8 this many times first */
    int32_t null_device;          /* DeviceGetDevice gives NULL for it */
} kesta_td_device;

typedef struct kesta_td_state {
    /* set by the test */
    int32_t init_result;          /* nonzero: DeviceInit answers this (else 1) */
    int32_t find_result;          /* nonzero: DeviceFindDevice answers this (else it searches) */
    int32_t no_device_list;       /* DeviceGetAllDevices gives NULL */
    int32_t count_override;       /* nonzero: DeviceGetDeviceCount answers this */
    int32_t device_count;
    kesta_td_device devices[KESTA_TD_MAX_DEVICES];
    /* counted by the driver */
    int32_t init_calls;
    int32_t end_calls;
    int32_t get_all_calls;
    int32_t find_calls;
    int32_t lock_calls;
    int32_t unlock_calls;
    int32_t live_devices;         /* driver devices handed out and not freed */
    int32_t live_lists;
    /* one data file, shared by the devices */
    int32_t file_exists;
    char file_name[32];
    unsigned char file_data[256];
    int32_t file_length;
} kesta_td_state;

#endif /* KESTA_TEST_DRIVER_H */
