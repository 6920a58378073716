#pragma once
// An Apple Lossless (ALAC) decoder surface over libavcodec's ALAC decoder. Nothing in the running
// system decodes the peer's audio; this completes the library.
//
// Configuration block (24 bytes, big-endian), as it follows the "alac" atom header:
//
//   0 frame length u32 | 4 compatible version u8 | 5 sample size u8 | 6 history mult u8 |
//   7 initial history u8 | 8 rice limit u8 | 9 channels u8 | 10 max run u16 |
//   12 max frame bytes u32 | 16 average bit rate u32 | 20 sample rate u32
//
// Output: interleaved little-endian samples of 16 or 24 bits.
// Threads: a decoder belongs to one thread at a time.

struct alac_file_t;

struct alac_info_t {
    unsigned int frame_length;
    unsigned char compatible_version;
    unsigned char sample_size;
    unsigned char history_mult;
    unsigned char initial_history;
    unsigned char rice_limit;
    unsigned char channels;
    unsigned short max_run;
    unsigned int max_frame_bytes;
    unsigned int avg_bit_rate;
    unsigned int sample_rate;
};

alac_file_t* alac_create(int samplesize, int numchannels);
void alac_destroy(alac_file_t* alac);
// Reads the 24-byte configuration block and opens the decoder. 0, or -1 when the block is not
// usable (sample size other than 16 or 24, or channels other than given at creation).
int alac_set_info(alac_file_t* alac, const unsigned char* config, int configlen);
const alac_info_t* alac_get_info(alac_file_t* alac);
// Decodes one frame of `inlen` bytes into `outbuffer`; *outputsize holds the buffer's size on
// entry and the bytes written (samples times bytes per frame) on return. 0, or -1 on failure.
int alac_decode_frame(alac_file_t* alac, const unsigned char* inbuffer, int inlen, void* outbuffer,
                      int* outputsize);
