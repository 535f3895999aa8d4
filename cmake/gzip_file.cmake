# Run by embed_compressed.cmake in the file's directory: GZ becomes the gzip form of NAME.
file(ARCHIVE_CREATE OUTPUT ${GZ} PATHS ${NAME} FORMAT raw COMPRESSION GZip)
