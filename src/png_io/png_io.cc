#include "png_io/png_io.h"

// Placeholder until the PNG layer lands: every operation fails.
void rwpng_error_callback(png_structp, png_const_charp) {}
int rwpng_read_image(FILE*, rwpng_info* info) { return info->retval = RWPNG_READ_ERROR; }
int rwpng_write_image_init(FILE*, rwpng_info* info) { return info->retval = RWPNG_WRITE_INIT_ERROR; }
int rwpng_write_one_row(rwpng_info* info) { return info->retval = RWPNG_WRITE_ROW_ERROR; }
int rwpng_write_all_rows(rwpng_info* info) { return info->retval = RWPNG_WRITE_ALL_ERROR; }
int rwpng_write_close(rwpng_info* info) { return info->retval = RWPNG_WRITE_ROW_ERROR; }
