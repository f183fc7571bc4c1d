// floor: the least a whole run can cost. Reads a P6 file as the writer lays it out (header of
// "P6\n<cols> <rows>\n255\n") with one block read of the raster and writes it back with one
// block write. No checks beyond what it needs to run, and nothing but the C library, so that it
// starts as fast as a program can. Usage: floor INPUT OUTPUT
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in) return 1;
    int cols = 0, rows = 0, maxval = 0;
    if (std::fscanf(in, "P6 %d %d %d", &cols, &rows, &maxval) != 3 || std::fgetc(in) == EOF)
        return 1;
    const std::size_t bytes = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) * 3;
    auto *raster = static_cast<unsigned char *>(std::malloc(bytes));
    if (!raster || std::fread(raster, 1, bytes, in) != bytes) return 1;
    std::fclose(in);
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", cols, rows);
    if (std::fwrite(raster, 1, bytes, out) != bytes) return 1;
    std::free(raster);
    std::fputc('\n', out);
    return std::fclose(out) == 0 ? 0 : 1;
}
