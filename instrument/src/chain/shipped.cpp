#include "instrument/src/chain/character.h"

#include <array>

// The shipped characters, compiled in. Each `loudness` gain is a fit, by
// measured loudness over the 5 x 5 axis grid, that keeps the level flat as the
// axes move (tools/characters_render.py).
namespace vorn_instrument::chain {

namespace {
constexpr std::string_view k_worn_cassette = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "worn-cassette",
  "name": "Worn cassette",
  "description": "A cassette deck's tape drive, wow and flutter, hazy top and gentle glue. Worn adds wobble, hiss and a duller top; pushed drives the tape and squeezes the glue harder.",
  "words": [
    "worn",
    "wobbly",
    "warm",
    "hazy",
    "cassette"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.35
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 38,
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "record",
      "curve": "tape",
      "oversampling": 2,
      "drive_db": "1.5 + 3.5 * x + 7 * y",
      "bias": 0.04,
      "tone": "lerp(18000, 13000, x)",
      "output_db": "-1 - 1.5 * y"
    },
    {
      "type": "tape",
      "id": "deck",
      "wow": "0.1 + 0.3 * x",
      "wow_rate": 0.55,
      "flutter": "0.04 + 0.08 * x",
      "flutter_rate": 8.5,
      "drift": 0.5,
      "bump_db": 2.0,
      "bump_hz": 72,
      "hf_loss": "lerp(14000, 9000, x)",
      "hiss_db": "lerp(-80, -62, x)",
      "age": "0.15 + 0.6 * x"
    },
    {
      "type": "compressor",
      "id": "glue",
      "detector": "rms",
      "threshold_db": "-14 - 10 * y",
      "ratio": "1.6 + 1.6 * y",
      "knee_db": 9,
      "attack": 0.015,
      "release": 0.25,
      "makeup_db": "1.5 * y"
    },
    {
      "type": "eq",
      "id": "playback",
      "bands": [
        {
          "shape": "peak",
          "frequency": 1400,
          "q": 0.6,
          "gain_db": 1.0
        },
        {
          "shape": "low_shelf",
          "frequency": 110,
          "q": 0.7,
          "gain_db": -1.0
        }
      ]
    },
    {
      "type": "width",
      "id": "image",
      "width": "0.85 - 0.15 * x",
      "bass_mono": 140
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "0.84 + 0.38 * x + 0.32 * y - 0.17 * x * y - 0.06 * x * x + 1.61 * y * y"
    }
  ]
})json";
constexpr std::string_view k_dusty_vinyl = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "dusty-vinyl",
  "name": "Dusty vinyl",
  "description": "A record pressed soft and played on a dusty deck. Worn brings surface crackle, rumble and a rolled-off top; pushed drives the cutting stage and the master compressor.",
  "words": [
    "dusty",
    "warm",
    "vinyl",
    "soft",
    "crackly"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.3
  },
  "chain": [
    {
      "type": "eq",
      "id": "cutting",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 35,
          "q": 0.7
        },
        {
          "shape": "high_shelf",
          "frequency": "lerp(9000, 6000, x)",
          "q": 0.7,
          "gain_db": "-1 - 4 * x"
        }
      ]
    },
    {
      "type": "saturation",
      "id": "stage",
      "curve": "tube",
      "oversampling": 2,
      "drive_db": "2 + 3 * x + 6 * y",
      "bias": 0.02,
      "tone": "lerp(16000, 10000, x)",
      "output_db": "-1 - 1.5 * y"
    },
    {
      "type": "compressor",
      "id": "master",
      "detector": "rms",
      "threshold_db": "-12 - 10 * y",
      "ratio": "1.5 + 2 * y",
      "knee_db": 8,
      "attack": 0.02,
      "release": 0.3,
      "makeup_db": "1 * y"
    },
    {
      "type": "noise_floor",
      "id": "surface",
      "hiss_db": "lerp(-90, -68, x)",
      "hiss_tone": 5000,
      "crackle": "1 + 14 * x",
      "crackle_db": "lerp(-46, -32, x)",
      "rumble_db": "lerp(-100, -72, x)",
      "follow": 0.6
    },
    {
      "type": "width",
      "id": "image",
      "width": "0.9 - 0.25 * x",
      "bass_mono": 160
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "1.93 + 0.4 * x + 1.98 * y + 0.02 * x * y - 0.13 * x * x + 0.97 * y * y"
    }
  ]
})json";
constexpr std::string_view k_warm_tube_studio = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "warm-tube-studio",
  "name": "Warm tube studio",
  "description": "A tube preamp, an opto leveller and a console's transformers, held together and warm. Worn thickens the tubes and darkens the top; pushed drives the preamp and lets the opto hold harder.",
  "words": [
    "warm",
    "round",
    "rich",
    "glued",
    "tube"
  ],
  "axes": {
    "x": 0.35,
    "y": 0.4
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 28,
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "preamp",
      "curve": "tube",
      "oversampling": 2,
      "drive_db": "2 + 4 * x + 5 * y",
      "bias": 0.03,
      "tone": "lerp(20000, 14000, x)",
      "output_db": "-1 - 1 * y"
    },
    {
      "type": "compressor",
      "id": "opto",
      "detector": "rms",
      "threshold_db": "-16 - 8 * y",
      "ratio": "2 + 2 * y",
      "knee_db": 10,
      "attack": 0.01,
      "release": 0.4,
      "makeup_db": "1 * y"
    },
    {
      "type": "saturation",
      "id": "console",
      "curve": "transformer",
      "oversampling": 1,
      "drive_db": "1 + 3 * x + 2 * y",
      "output_db": "-0.5 * x"
    },
    {
      "type": "eq",
      "id": "tone",
      "bands": [
        {
          "shape": "low_shelf",
          "frequency": 120,
          "q": 0.7,
          "gain_db": "1 + 1.5 * x"
        },
        {
          "shape": "peak",
          "frequency": 1000,
          "q": 0.8,
          "gain_db": "-0.5 * x"
        },
        {
          "shape": "high_shelf",
          "frequency": 9000,
          "q": 0.7,
          "gain_db": "0.5 - 2 * x"
        }
      ]
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "2.06 + 0.4 * x + 3.12 * y + 0.15 * x * y - 0.48 * x * x + 0.68 * y * y"
    }
  ]
})json";
constexpr std::string_view k_lofi_sampler_pump = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "lofi-sampler-pump",
  "name": "Lo-fi sampler pump",
  "description": "A cheap sampler's crunch and wobble, pumping with every note. Worn narrows the band and adds dust and wobble; pushed crunches harder and pumps deeper.",
  "words": [
    "lofi",
    "pumping",
    "crunchy",
    "dusty",
    "head-nod"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.5
  },
  "chain": [
    {
      "type": "eq",
      "id": "band",
      "bands": [
        {
          "shape": "highpass",
          "frequency": "lerp(60, 140, x)",
          "q": 0.7
        },
        {
          "shape": "lowpass",
          "frequency": "lerp(12000, 6000, x)",
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "crunch",
      "curve": "tape",
      "oversampling": 2,
      "drive_db": "3 + 5 * x + 4 * y",
      "bias": 0.05,
      "tone": "lerp(14000, 8000, x)",
      "output_db": "-1.5 - 1.5 * y"
    },
    {
      "type": "tape",
      "id": "wobble",
      "wow": "0.15 + 0.35 * x",
      "wow_rate": 0.7,
      "flutter": "0.05 + 0.1 * x",
      "flutter_rate": 9,
      "drift": 0.5,
      "bump_db": 1.5,
      "bump_hz": 90,
      "hf_loss": "lerp(13000, 8000, x)",
      "hiss_db": "lerp(-84, -68, x)",
      "age": "0.2 + 0.5 * x"
    },
    {
      "type": "compressor",
      "id": "pump",
      "key": "notes",
      "threshold_db": "-14 - 10 * y",
      "ratio": "3 + 3 * y",
      "knee_db": 6,
      "attack": 0.005,
      "release": "0.18 + 0.1 * y",
      "makeup_db": "1 * y",
      "key_decay": 0.2
    },
    {
      "type": "noise_floor",
      "id": "dust",
      "hiss_db": "lerp(-96, -74, x)",
      "crackle": "4 * x",
      "crackle_db": -44,
      "follow": 0.8
    },
    {
      "type": "width",
      "id": "image",
      "width": "1 - 0.3 * x",
      "bass_mono": 120
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "3.24 + 4.51 * x + 0.43 * y + 0.07 * x * y - 1.1 * x * x + 0.02 * y * y"
    }
  ]
})json";
constexpr std::string_view k_clean_studio = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "clean-studio",
  "name": "Clean studio",
  "description": "A clean, polished studio chain: tidy lows, gentle glue and open air. Worn adds a touch of console colour; pushed glues it tighter and lifts the air.",
  "words": [
    "clean",
    "polished",
    "airy",
    "glued",
    "clear"
  ],
  "axes": {
    "x": 0.1,
    "y": 0.3
  },
  "chain": [
    {
      "type": "eq",
      "id": "tidy",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 30,
          "q": 0.7
        },
        {
          "shape": "peak",
          "frequency": 250,
          "q": 1.2,
          "gain_db": "-0.5 - 1 * x"
        }
      ]
    },
    {
      "type": "compressor",
      "id": "glue",
      "detector": "rms",
      "threshold_db": "-10 - 10 * y",
      "ratio": "1.5 + 1.5 * y",
      "knee_db": 8,
      "attack": 0.02,
      "release": 0.2,
      "makeup_db": "1 * y"
    },
    {
      "type": "saturation",
      "id": "console",
      "curve": "transformer",
      "oversampling": 1,
      "drive_db": "0.5 + 5 * x + 2 * y",
      "output_db": "-0.5 * x"
    },
    {
      "type": "eq",
      "id": "air",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 10000,
          "q": 0.7,
          "gain_db": "1.5 + 1 * y - 1.5 * x"
        }
      ]
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "0.16 + 0.68 * x - 0.17 * y + 0.17 * x * y - 0.15 * x * x + 1.26 * y * y"
    }
  ]
})json";
constexpr std::string_view k_make_room_for_the_voice = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "make-room-for-the-voice",
  "name": "Make room for the voice",
  "description": "Steps politely aside whenever the voice on track 2 sings: its presence dips and its level ducks. Worn makes the dips deeper; pushed makes them react sooner and harder.",
  "words": [
    "supportive",
    "polite",
    "clear",
    "ducking",
    "room for the voice"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.4
  },
  "chain": [
    {
      "type": "dynamic_eq",
      "id": "presence",
      "key": {
        "track": 1
      },
      "bands": [
        {
          "shape": "peak",
          "frequency": 2500,
          "q": 1.2,
          "threshold_db": "-30 - 10 * y",
          "ratio": "2 + 2 * y",
          "attack": 0.005,
          "release": 0.15,
          "range_db": "3 + 3 * x"
        }
      ]
    },
    {
      "type": "compressor",
      "id": "duck",
      "key": {
        "track": 1
      },
      "threshold_db": "-30 - 6 * y",
      "ratio": "1.5 + 1.5 * y",
      "knee_db": 6,
      "attack": 0.01,
      "release": 0.25,
      "range_db": "2 + 4 * x"
    }
  ]
})json";
constexpr std::string_view k_seventies_plate = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "seventies-plate",
  "name": "Seventies plate",
  "description": "A bright, dense plate with a short pre-delay. Far sends more of the sound onto the plate and opens the pre-delay; vast lengthens its ring.",
  "words": [
    "dense",
    "smooth",
    "bright",
    "plate",
    "vintage"
  ],
  "axes": {
    "x": 0.45,
    "y": 0.5
  },
  "chain": [
    {
      "type": "reverb",
      "id": "plate",
      "size": "0.4 + 0.4 * y",
      "decay": "lerp(1.2, 3.5, y)",
      "predelay": "lerp(0.005, 0.03, x)",
      "damping": "0.25 + 0.2 * x",
      "damping_hz": "lerp(9000, 6000, x)",
      "diffusion": 0.85,
      "modulation": 0.2,
      "width": 1,
      "early": 0.1,
      "low_cut": 150,
      "high_cut": 14000,
      "mix": "0.18 + 0.17 * x"
    }
  ]
})json";
constexpr std::string_view k_small_wood_room = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "small-wood-room",
  "name": "Small wood room",
  "description": "A small, warm wooden room close around the sound. Far steps back into the room; vast opens it up and lets it ring a little longer.",
  "words": [
    "intimate",
    "woody",
    "warm",
    "close",
    "room"
  ],
  "axes": {
    "x": 0.4,
    "y": 0.4
  },
  "chain": [
    {
      "type": "reverb",
      "id": "room",
      "size": "0.15 + 0.25 * y",
      "decay": "lerp(0.3, 0.9, y)",
      "predelay": "lerp(0.002, 0.012, x)",
      "damping": 0.55,
      "damping_hz": 5000,
      "diffusion": 0.6,
      "early": "0.5 - 0.1 * x",
      "low_cut": 100,
      "high_cut": 9000,
      "mix": "0.1 + 0.25 * x"
    }
  ]
})json";
constexpr std::string_view k_big_hall = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "big-hall",
  "name": "Big hall",
  "description": "A wide concert hall with a lush, slow tail. Far moves the sound back towards the seats; vast grows the hall and its decay.",
  "words": [
    "spacious",
    "lush",
    "concert",
    "hall",
    "wide"
  ],
  "axes": {
    "x": 0.45,
    "y": 0.5
  },
  "chain": [
    {
      "type": "reverb",
      "id": "hall",
      "size": "0.6 + 0.35 * y",
      "decay": "lerp(1.8, 4.5, y)",
      "predelay": "lerp(0.015, 0.05, x)",
      "damping": 0.35,
      "damping_hz": 7000,
      "diffusion": 0.8,
      "modulation": 0.35,
      "width": 1,
      "early": 0.25,
      "low_cut": 80,
      "high_cut": 12000,
      "mix": "0.12 + 0.3 * x"
    }
  ]
})json";
constexpr std::string_view k_close_and_dry = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "close-and-dry",
  "name": "Close and dry",
  "description": "A dry vocal booth: direct and present, with only a hint of space. Far lets a little more of the booth in; vast makes the booth a bit bigger.",
  "words": [
    "dry",
    "close",
    "direct",
    "present",
    "intimate"
  ],
  "axes": {
    "x": 0.3,
    "y": 0.3
  },
  "chain": [
    {
      "type": "reverb",
      "id": "booth",
      "size": "0.05 + 0.15 * y",
      "decay": "lerp(0.15, 0.45, y)",
      "predelay": 0.002,
      "damping": 0.7,
      "damping_hz": 4000,
      "early": 0.6,
      "low_cut": 150,
      "high_cut": 8000,
      "mix": "0.04 + 0.16 * x"
    }
  ]
})json";
constexpr std::string_view k_cathedral = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "cathedral",
  "name": "Cathedral",
  "description": "A vast stone nave whose echoes hang in the air. Far places the sound deep in the nave; vast stretches the decay towards a long, sacred wash.",
  "words": [
    "vast",
    "sacred",
    "stone",
    "echoing",
    "cathedral"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.5
  },
  "chain": [
    {
      "type": "reverb",
      "id": "nave",
      "size": "0.8 + 0.2 * y",
      "decay": "lerp(4, 9, y)",
      "predelay": "lerp(0.03, 0.08, x)",
      "damping": 0.3,
      "damping_hz": 5500,
      "diffusion": 0.9,
      "modulation": 0.3,
      "early": 0.2,
      "low_cut": 70,
      "high_cut": 9000,
      "bass_ratio": 1.3,
      "mix": "0.15 + 0.35 * x"
    }
  ]
})json";
constexpr std::string_view k_intimate_vocal = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "intimate-vocal",
  "name": "Intimate vocal",
  "description": "A close, soft vocal: warm, breathy and gently levelled. Worn adds tube warmth and softens the air; pushed levels harder and catches the peaks.",
  "words": [
    "close",
    "soft",
    "breathy",
    "tender",
    "intimate"
  ],
  "axes": {
    "x": 0.2,
    "y": 0.35
  },
  "chain": [
    {
      "type": "eq",
      "id": "clean",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 80,
          "q": 0.7
        },
        {
          "shape": "peak",
          "frequency": 300,
          "q": 1.0,
          "gain_db": -1.5
        }
      ]
    },
    {
      "type": "saturation",
      "id": "warmth",
      "curve": "tube",
      "oversampling": 2,
      "drive_db": "1 + 3 * x + 3 * y",
      "bias": 0.02,
      "tone": "lerp(20000, 15000, x)",
      "output_db": "-0.5 - 0.5 * y"
    },
    {
      "type": "compressor",
      "id": "level",
      "detector": "rms",
      "threshold_db": "-20 - 8 * y",
      "ratio": "2 + 1.5 * y",
      "knee_db": 8,
      "attack": 0.015,
      "release": 0.2,
      "makeup_db": "1 * y"
    },
    {
      "type": "eq",
      "id": "air",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 11000,
          "q": 0.7,
          "gain_db": "2 - 1.5 * x"
        }
      ]
    },
    {
      "type": "dynamic_eq",
      "id": "deess",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 6500,
          "q": 0.7,
          "threshold_db": "-30 - 6 * y",
          "ratio": 3,
          "attack": 0.002,
          "release": 0.08,
          "range_db": 6
        }
      ]
    },
    {
      "type": "compressor",
      "id": "catch",
      "threshold_db": "-8 - 6 * y",
      "ratio": 4,
      "knee_db": 4,
      "attack": 0.003,
      "release": 0.1
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "5.12 + 0.36 * x + 2.11 * y + 0.01 * x * y - 0.23 * x * x + 1.13 * y * y"
    },
    {
      "type": "limiter",
      "id": "ceiling",
      "ceiling_db": -1,
      "release": 0.05,
      "push_db": 0
    }
  ]
})json";
constexpr std::string_view k_soul_vocal_70s = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "soul-vocal-70s",
  "name": "Seventies soul vocal",
  "description": "A warm, present seventies soul vocal through a tube preamp and an opto. Worn rounds the top and adds colour; pushed drives the preamp and holds the voice tighter.",
  "words": [
    "warm",
    "soulful",
    "present",
    "smooth",
    "vintage"
  ],
  "axes": {
    "x": 0.4,
    "y": 0.4
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 70,
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "preamp",
      "curve": "tube",
      "oversampling": 2,
      "drive_db": "2 + 4 * x + 4 * y",
      "bias": 0.03,
      "tone": "lerp(18000, 12000, x)",
      "output_db": "-1 - 1 * y"
    },
    {
      "type": "compressor",
      "id": "opto",
      "detector": "rms",
      "threshold_db": "-18 - 8 * y",
      "ratio": "2.5 + 1.5 * y",
      "knee_db": 10,
      "attack": 0.01,
      "release": 0.35,
      "makeup_db": "1 * y"
    },
    {
      "type": "eq",
      "id": "tone",
      "bands": [
        {
          "shape": "low_shelf",
          "frequency": 150,
          "q": 0.7,
          "gain_db": "0.5 + 1 * x"
        },
        {
          "shape": "peak",
          "frequency": 3000,
          "q": 0.9,
          "gain_db": "1.5 - 1 * x"
        },
        {
          "shape": "high_shelf",
          "frequency": 9000,
          "q": 0.7,
          "gain_db": "-0.5 - 2 * x"
        }
      ]
    },
    {
      "type": "dynamic_eq",
      "id": "deess",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 6500,
          "q": 0.7,
          "threshold_db": "-30 - 6 * y",
          "ratio": 3,
          "attack": 0.002,
          "release": 0.08,
          "range_db": 6
        }
      ]
    },
    {
      "type": "compressor",
      "id": "catch",
      "threshold_db": "-8 - 6 * y",
      "ratio": 4,
      "knee_db": 4,
      "attack": 0.003,
      "release": 0.1
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "4.86 - 0.24 * x + 2.79 * y - 0.06 * x * y - 0.07 * x * x + 1 * y * y"
    },
    {
      "type": "limiter",
      "id": "ceiling",
      "ceiling_db": -1,
      "release": 0.05,
      "push_db": 0
    }
  ]
})json";
constexpr std::string_view k_modern_pop_vocal = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "modern-pop-vocal",
  "name": "Modern pop vocal",
  "description": "An upfront, polished pop vocal: tight, dense and airy. Worn adds density and tames the shine; pushed compresses harder and leans on the limiter.",
  "words": [
    "upfront",
    "polished",
    "airy",
    "tight",
    "pop"
  ],
  "axes": {
    "x": 0.15,
    "y": 0.5
  },
  "chain": [
    {
      "type": "eq",
      "id": "clean",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 90,
          "q": 0.7
        },
        {
          "shape": "peak",
          "frequency": 250,
          "q": 1.0,
          "gain_db": -2
        }
      ]
    },
    {
      "type": "compressor",
      "id": "catch",
      "threshold_db": "-10 - 6 * y",
      "ratio": 4,
      "knee_db": 4,
      "attack": 0.002,
      "release": 0.06
    },
    {
      "type": "compressor",
      "id": "level",
      "detector": "rms",
      "threshold_db": "-20 - 8 * y",
      "ratio": "2.5 + 1.5 * y",
      "knee_db": 8,
      "attack": 0.01,
      "release": 0.15,
      "makeup_db": "1 * y"
    },
    {
      "type": "saturation",
      "id": "density",
      "curve": "transformer",
      "oversampling": 2,
      "drive_db": "1 + 4 * x + 4 * y",
      "output_db": "-0.5 - 0.5 * y"
    },
    {
      "type": "eq",
      "id": "shine",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 10000,
          "q": 0.7,
          "gain_db": "3 - 2 * x"
        },
        {
          "shape": "peak",
          "frequency": 4000,
          "q": 1.0,
          "gain_db": "1 + 0.5 * y"
        }
      ]
    },
    {
      "type": "dynamic_eq",
      "id": "deess",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 6500,
          "q": 0.7,
          "threshold_db": "-30 - 6 * y",
          "ratio": 3,
          "attack": 0.002,
          "release": 0.08,
          "range_db": 6
        }
      ]
    },
    {
      "type": "compressor",
      "id": "peaks",
      "threshold_db": -6,
      "ratio": 8,
      "knee_db": 2,
      "attack": 0.0005,
      "release": 0.05
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "5.8 + 0.32 * x + 1.24 * y + 0.03 * x * y - 0.06 * x * x + 1.07 * y * y"
    },
    {
      "type": "limiter",
      "id": "ceiling",
      "ceiling_db": -1,
      "release": 0.05,
      "push_db": "1 * y"
    }
  ]
})json";
constexpr std::string_view k_lofi_vocal = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "lofi-vocal",
  "name": "Lo-fi vocal",
  "description": "A gritty, boxy vocal off a worn tape. Worn narrows the band and adds wobble; pushed adds grit and squashes harder.",
  "words": [
    "lofi",
    "gritty",
    "boxy",
    "wobbly",
    "dusty"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.5
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 120,
          "q": 0.7
        }
      ]
    },
    {
      "type": "dynamic_eq",
      "id": "deess",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 6500,
          "q": 0.7,
          "threshold_db": "-30 - 6 * y",
          "ratio": 3,
          "attack": 0.002,
          "release": 0.08,
          "range_db": 6
        }
      ]
    },
    {
      "type": "saturation",
      "id": "grit",
      "curve": "tape",
      "oversampling": 2,
      "drive_db": "4 + 4 * x + 4 * y",
      "bias": 0.05,
      "tone": "lerp(12000, 7000, x)",
      "output_db": "-2 - 1.5 * y"
    },
    {
      "type": "tape",
      "id": "wobble",
      "wow": "0.15 + 0.35 * x",
      "wow_rate": 0.6,
      "flutter": "0.05 + 0.1 * x",
      "flutter_rate": 8,
      "drift": 0.5,
      "bump_db": 1,
      "bump_hz": 120,
      "hf_loss": "lerp(11000, 7000, x)",
      "hiss_db": "lerp(-86, -68, x)",
      "age": "0.2 + 0.5 * x"
    },
    {
      "type": "compressor",
      "id": "squash",
      "threshold_db": "-18 - 10 * y",
      "ratio": "4 + 4 * y",
      "knee_db": 4,
      "attack": 0.004,
      "release": 0.12,
      "makeup_db": "1 * y"
    },
    {
      "type": "eq",
      "id": "band",
      "bands": [
        {
          "shape": "highpass",
          "frequency": "lerp(200, 400, x)",
          "q": 0.7
        },
        {
          "shape": "lowpass",
          "frequency": "lerp(8000, 4000, x)",
          "q": 0.7
        }
      ]
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "9.72 + 4.38 * x + 2.34 * y - 0.06 * x * y + 0.48 * x * x + 1.93 * y * y"
    },
    {
      "type": "limiter",
      "id": "ceiling",
      "ceiling_db": -1,
      "release": 0.05,
      "push_db": 0
    }
  ]
})json";
constexpr std::string_view k_radio_vocal = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "radio-vocal",
  "name": "Radio vocal",
  "description": "A honky, narrow voice from a small radio speaker. Worn narrows the band and adds line noise; pushed drives the speaker and squashes it flat.",
  "words": [
    "radio",
    "telephone",
    "honky",
    "pushed",
    "narrow"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.6
  },
  "chain": [
    {
      "type": "dynamic_eq",
      "id": "deess",
      "bands": [
        {
          "shape": "high_shelf",
          "frequency": 6500,
          "q": 0.7,
          "threshold_db": "-30 - 6 * y",
          "ratio": 3,
          "attack": 0.002,
          "release": 0.08,
          "range_db": 6
        }
      ]
    },
    {
      "type": "eq",
      "id": "band",
      "bands": [
        {
          "shape": "highpass",
          "frequency": "lerp(300, 600, x)",
          "q": 0.7,
          "slope": 24
        },
        {
          "shape": "lowpass",
          "frequency": "lerp(5000, 3200, x)",
          "q": 0.7,
          "slope": 24
        }
      ]
    },
    {
      "type": "saturation",
      "id": "drive",
      "curve": "transformer",
      "oversampling": 2,
      "drive_db": "5 + 4 * x + 3 * y",
      "output_db": "-2 - 2 * y"
    },
    {
      "type": "compressor",
      "id": "squash",
      "threshold_db": "-20 - 8 * y",
      "ratio": "4 + 4 * y",
      "knee_db": 4,
      "attack": 0.003,
      "release": 0.1,
      "makeup_db": "1 * y"
    },
    {
      "type": "eq",
      "id": "speaker",
      "bands": [
        {
          "shape": "peak",
          "frequency": 1500,
          "q": 1.2,
          "gain_db": "3 + 2 * x"
        }
      ]
    },
    {
      "type": "noise_floor",
      "id": "line",
      "hiss_db": "lerp(-80, -62, x)",
      "hiss_tone": 4000,
      "hum_db": "lerp(-100, -72, x)",
      "hum_hz": 60,
      "follow": 0.5
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "11.56 + 7.34 * x + 1.66 * y - 0.9 * x * y - 3.07 * x * x + 0.73 * y * y"
    },
    {
      "type": "limiter",
      "id": "ceiling",
      "ceiling_db": -1,
      "release": 0.05,
      "push_db": 0
    }
  ]
})json";
constexpr std::string_view k_vocal_plate = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "vocal-plate",
  "name": "Vocal plate",
  "description": "A silky, bright plate made for voices. Far sends more of the voice to the plate behind a longer pre-delay; vast lets it ring longer.",
  "words": [
    "silky",
    "bright",
    "plate",
    "smooth",
    "clear"
  ],
  "axes": {
    "x": 0.4,
    "y": 0.45
  },
  "chain": [
    {
      "type": "reverb",
      "id": "plate",
      "size": "0.4 + 0.3 * y",
      "decay": "lerp(1, 2.6, y)",
      "predelay": "lerp(0.02, 0.06, x)",
      "damping": 0.25,
      "damping_hz": 10000,
      "diffusion": 0.85,
      "modulation": 0.25,
      "early": 0.1,
      "low_cut": 250,
      "high_cut": 15000,
      "mix": "0.1 + 0.25 * x"
    }
  ]
})json";
constexpr std::string_view k_slap_room = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "slap-room",
  "name": "Slap room",
  "description": "A lively slapback echo in front of a small room. Far turns up the slap and the room; vast lengthens the slap and opens the room.",
  "words": [
    "slapback",
    "lively",
    "roomy",
    "vintage",
    "punchy"
  ],
  "axes": {
    "x": 0.45,
    "y": 0.35
  },
  "chain": [
    {
      "type": "delay",
      "id": "slap",
      "time": "lerp(0.08, 0.14, y)",
      "feedback": "0.05 + 0.15 * y",
      "tone": 4500,
      "low_cut": 150,
      "wobble": 0.15,
      "spread": 0.3,
      "drive": 0.2,
      "mix": "0.1 + 0.2 * x"
    },
    {
      "type": "reverb",
      "id": "room",
      "size": "0.2 + 0.3 * y",
      "decay": "lerp(0.4, 1.2, y)",
      "predelay": 0.005,
      "damping": 0.5,
      "damping_hz": 6000,
      "early": 0.4,
      "low_cut": 120,
      "high_cut": 10000,
      "mix": "0.08 + 0.2 * x"
    }
  ]
})json";
constexpr std::string_view k_basement_tape_4track = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "basement-tape-4track",
  "name": "Basement 4-track",
  "description": "A home four-track: recorded to tape, bounced down and played back narrow and hissy. Worn adds wobble, hiss and a second generation's dullness; pushed drives both passes harder.",
  "words": [
    "homemade",
    "narrow",
    "wobbly",
    "hissy",
    "bounced"
  ],
  "axes": {
    "x": 0.55,
    "y": 0.4
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 40,
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "record",
      "curve": "tape",
      "oversampling": 2,
      "drive_db": "2 + 4 * x + 5 * y",
      "bias": 0.04,
      "tone": "lerp(17000, 12000, x)",
      "output_db": "-1 - 1.5 * y"
    },
    {
      "type": "tape",
      "id": "deck",
      "wow": "0.12 + 0.3 * x",
      "wow_rate": 0.5,
      "flutter": "0.05 + 0.08 * x",
      "flutter_rate": 8,
      "drift": 0.5,
      "bump_db": 1.5,
      "bump_hz": 80,
      "hf_loss": "lerp(13000, 9000, x)",
      "hiss_db": "lerp(-80, -64, x)",
      "age": "0.2 + 0.5 * x"
    },
    {
      "type": "compressor",
      "id": "glue",
      "detector": "rms",
      "threshold_db": "-14 - 10 * y",
      "ratio": "1.8 + 1.5 * y",
      "knee_db": 9,
      "attack": 0.015,
      "release": 0.25,
      "makeup_db": "1 * y"
    },
    {
      "type": "saturation",
      "id": "bounce",
      "curve": "tape",
      "oversampling": 1,
      "drive_db": "1 + 4 * x + 3 * y",
      "output_db": "-0.5 - 0.5 * y"
    },
    {
      "type": "tape",
      "id": "bounce_deck",
      "wow": "0.08 + 0.2 * x",
      "wow_rate": 0.6,
      "flutter": "0.03 + 0.06 * x",
      "flutter_rate": 9,
      "drift": 0.4,
      "bump_db": 1,
      "bump_hz": 90,
      "hf_loss": "lerp(12000, 8000, x)",
      "hiss_db": "lerp(-84, -68, x)",
      "age": "0.3 + 0.5 * x"
    },
    {
      "type": "eq",
      "id": "playback",
      "bands": [
        {
          "shape": "peak",
          "frequency": 1200,
          "q": 0.7,
          "gain_db": 1.5
        },
        {
          "shape": "high_shelf",
          "frequency": 7000,
          "q": 0.7,
          "gain_db": "-1 - 3 * x"
        }
      ]
    },
    {
      "type": "width",
      "id": "image",
      "width": "0.7 - 0.3 * x",
      "bass_mono": 180
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "2.31 + 2.96 * y + 0.1 * x * y + 0.04 * x * x + 1.01 * y * y"
    }
  ]
})json";
constexpr std::string_view k_sunday_morning_soul = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "sunday-morning-soul",
  "name": "Sunday morning soul",
  "description": "A warm, mellow soul sound with a round bottom and a soft early reflection. Worn mellows the top and thickens the reflection; pushed drives the preamp and the glue.",
  "words": [
    "warm",
    "mellow",
    "round",
    "sweet",
    "soul"
  ],
  "axes": {
    "x": 0.4,
    "y": 0.35
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 35,
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "preamp",
      "curve": "tube",
      "oversampling": 2,
      "drive_db": "1.5 + 3 * x + 4 * y",
      "bias": 0.03,
      "tone": "lerp(18000, 12000, x)",
      "output_db": "-1 - 1 * y"
    },
    {
      "type": "compressor",
      "id": "glue",
      "detector": "rms",
      "threshold_db": "-14 - 8 * y",
      "ratio": "1.8 + 1.5 * y",
      "knee_db": 9,
      "attack": 0.02,
      "release": 0.3,
      "makeup_db": "1 * y"
    },
    {
      "type": "saturation",
      "id": "console",
      "curve": "transformer",
      "oversampling": 1,
      "drive_db": "1 + 3 * x + 2 * y",
      "output_db": "-0.5 * x"
    },
    {
      "type": "eq",
      "id": "tone",
      "bands": [
        {
          "shape": "low_shelf",
          "frequency": 180,
          "q": 0.7,
          "gain_db": "1 + 1 * x"
        },
        {
          "shape": "high_shelf",
          "frequency": 8000,
          "q": 0.7,
          "gain_db": "-1 - 2 * x"
        }
      ]
    },
    {
      "type": "delay",
      "id": "reflection",
      "time": 0.09,
      "feedback": 0.1,
      "tone": 3500,
      "low_cut": 200,
      "wobble": 0.1,
      "spread": 0.4,
      "drive": 0.1,
      "mix": "0.06 + 0.08 * x"
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "1.56 + 0.03 * x + 1.69 * y + 0.18 * x * y - 0.11 * x * x + 0.69 * y * y"
    }
  ]
})json";
constexpr std::string_view k_dusty_boom_bap = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "dusty-boom-bap",
  "name": "Dusty boom bap",
  "description": "A dusty sampler beat with a fat low end, pumping on the beat. Worn closes the top and adds dust; pushed crunches the sampler and pumps deeper.",
  "words": [
    "dusty",
    "crunchy",
    "boom bap",
    "head-nod",
    "pumping"
  ],
  "axes": {
    "x": 0.5,
    "y": 0.5
  },
  "chain": [
    {
      "type": "eq",
      "id": "sampler",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 35,
          "q": 0.7
        },
        {
          "shape": "lowpass",
          "frequency": "lerp(14000, 7000, x)",
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "crunch",
      "curve": "tape",
      "oversampling": 2,
      "drive_db": "3 + 5 * x + 4 * y",
      "bias": 0.05,
      "tone": "lerp(14000, 9000, x)",
      "output_db": "-1.5 - 1.5 * y"
    },
    {
      "type": "eq",
      "id": "boom",
      "bands": [
        {
          "shape": "low_shelf",
          "frequency": 90,
          "q": 0.7,
          "gain_db": "2 + 2 * y"
        },
        {
          "shape": "peak",
          "frequency": 400,
          "q": 1.0,
          "gain_db": -1.5
        }
      ]
    },
    {
      "type": "compressor",
      "id": "pump",
      "key": "beat",
      "threshold_db": "-16 - 10 * y",
      "ratio": "3 + 3 * y",
      "knee_db": 6,
      "attack": 0.005,
      "release": "0.2 + 0.1 * y",
      "key_decay": 0.25
    },
    {
      "type": "compressor",
      "id": "glue",
      "detector": "rms",
      "threshold_db": "-14 - 8 * y",
      "ratio": "1.8 + 1.5 * y",
      "knee_db": 8,
      "attack": 0.02,
      "release": 0.25,
      "makeup_db": "1 * y"
    },
    {
      "type": "noise_floor",
      "id": "dust",
      "hiss_db": "lerp(-96, -74, x)",
      "crackle": "5 * x",
      "crackle_db": -42,
      "follow": 0.8
    },
    {
      "type": "width",
      "id": "image",
      "width": "1 - 0.3 * x",
      "bass_mono": 150
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "2.43 + 0.1 * x + 1.75 * y + 0.15 * x * y - 0.06 * x * x + 0.64 * y * y"
    }
  ]
})json";
constexpr std::string_view k_night_drive_chorus = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "night-drive-chorus",
  "name": "Night drive chorus",
  "description": "A shimmering eighties ensemble with a neon echo, wide and dreamy. Worn deepens the shimmer and the echo; pushed feeds the ensemble and the echo back harder.",
  "words": [
    "shimmering",
    "wide",
    "neon",
    "dreamy",
    "eighties"
  ],
  "axes": {
    "x": 0.35,
    "y": 0.45
  },
  "chain": [
    {
      "type": "eq",
      "id": "sheen",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 40,
          "q": 0.7
        },
        {
          "shape": "high_shelf",
          "frequency": 9000,
          "q": 0.7,
          "gain_db": "1.5 - 1 * x"
        }
      ]
    },
    {
      "type": "compressor",
      "id": "glue",
      "detector": "rms",
      "threshold_db": "-14 - 8 * y",
      "ratio": "1.8 + 1.5 * y",
      "knee_db": 8,
      "attack": 0.02,
      "release": 0.25,
      "makeup_db": "1 * y"
    },
    {
      "type": "ensemble",
      "id": "shimmer",
      "rate": "0.4 + 0.6 * x",
      "depth": "2 + 4 * x",
      "delay": 12,
      "spread": 1,
      "feedback": "0.1 * y",
      "mix": "0.3 + 0.3 * y"
    },
    {
      "type": "delay",
      "id": "echo",
      "time": 0.375,
      "feedback": "0.2 + 0.3 * y",
      "tone": 3500,
      "low_cut": 200,
      "wobble": 0.3,
      "spread": 0.6,
      "drive": 0.1,
      "mix": "0.08 + 0.12 * x"
    },
    {
      "type": "width",
      "id": "image",
      "width": "1.1 + 0.4 * x",
      "bass_mono": 150
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "1.81 - 1.19 * x + 2.02 * y - 1 * x * y + 1.09 * x * x + 1.39 * y * y"
    }
  ]
})json";
constexpr std::string_view k_church_hall_gospel = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "church-hall-gospel",
  "name": "Church hall gospel",
  "description": "A warm church hall: close walls bloom into a big, uplifting tail. Far moves the choir back into the hall; vast grows the hall and its bloom.",
  "words": [
    "warm",
    "big",
    "uplifting",
    "church",
    "blooming"
  ],
  "axes": {
    "x": 0.45,
    "y": 0.5
  },
  "chain": [
    {
      "type": "reverb",
      "id": "walls",
      "size": "0.3 + 0.2 * y",
      "decay": "lerp(0.6, 1.2, y)",
      "predelay": 0.008,
      "damping": 0.5,
      "damping_hz": 6000,
      "early": 0.7,
      "low_cut": 120,
      "high_cut": 9000,
      "mix": "0.1 + 0.15 * x"
    },
    {
      "type": "reverb",
      "id": "hall",
      "size": "0.7 + 0.25 * y",
      "decay": "lerp(2.2, 4.2, y)",
      "predelay": "lerp(0.02, 0.05, x)",
      "damping": 0.4,
      "damping_hz": 6500,
      "diffusion": 0.8,
      "modulation": 0.3,
      "early": 0.2,
      "low_cut": 90,
      "high_cut": 10000,
      "mix": "0.12 + 0.25 * x"
    }
  ]
})json";
constexpr std::string_view k_phased_seventies = R"json({
  "format": "vorn.character/1",
  "field": "attitude",
  "id": "phased-seventies",
  "name": "Phased seventies",
  "description": "A slow four-stage phaser after a little tube drive, the top rolled back. Worn deepens the sweep and the feedback; pushed drives the tube and quickens the swirl.",
  "words": [
    "phased",
    "swirling",
    "warm",
    "seventies",
    "slow",
    "vintage"
  ],
  "axes": {
    "x": 0.3,
    "y": 0.35
  },
  "chain": [
    {
      "type": "eq",
      "id": "input",
      "bands": [
        {
          "shape": "highpass",
          "frequency": 30,
          "q": 0.7
        }
      ]
    },
    {
      "type": "saturation",
      "id": "preamp",
      "curve": "tube",
      "oversampling": 2,
      "drive_db": "1.5 + 3 * x + 4 * y",
      "bias": 0.03,
      "tone": "lerp(18000, 13000, x)",
      "output_db": "-1 - 1 * y"
    },
    {
      "type": "phaser",
      "id": "phaser",
      "stages": 4,
      "rate": "0.15 + 0.5 * y",
      "depth": "2 + 2 * x",
      "centre": 600,
      "feedback": "0.2 + 0.4 * x",
      "spread": 0.3,
      "mix": 0.5
    },
    {
      "type": "eq",
      "id": "tone",
      "bands": [
        {
          "shape": "low_shelf",
          "frequency": 140,
          "q": 0.7,
          "gain_db": 1
        },
        {
          "shape": "high_shelf",
          "frequency": 7000,
          "q": 0.7,
          "gain_db": "-1 - 2 * x"
        }
      ]
    },
    {
      "type": "gain",
      "id": "loudness",
      "gain_db": "2.04 + 0.19 * x + 0.84 * y - 0.32 * x * y - 0.25 * x * x - 0.02 * y * y"
    }
  ]
})json";
constexpr std::string_view k_spring_tank = R"json({
  "format": "vorn.character/1",
  "field": "environment",
  "id": "spring-tank",
  "name": "Spring tank",
  "description": "A three-spring tank: the drip and splash of an amp's reverb. Far sends more into the tank and darkens it; vast lets the springs ring longer.",
  "words": [
    "spring",
    "splashy",
    "drippy",
    "vintage",
    "surf",
    "dark"
  ],
  "axes": {
    "x": 0.4,
    "y": 0.45
  },
  "chain": [
    {
      "type": "spring",
      "id": "tank",
      "springs": 3,
      "decay": "lerp(1.5, 3.5, y)",
      "tone": "lerp(4000, 2800, x)",
      "drive_db": 3,
      "width": 0.8,
      "mix": "0.22 + 0.12 * x"
    }
  ]
})json";
struct Shipped {
  std::string_view id;
  std::string_view text;
};

constexpr std::array<Shipped, 25> shipped = {{
    {"worn-cassette", k_worn_cassette},
    {"dusty-vinyl", k_dusty_vinyl},
    {"warm-tube-studio", k_warm_tube_studio},
    {"lofi-sampler-pump", k_lofi_sampler_pump},
    {"clean-studio", k_clean_studio},
    {"make-room-for-the-voice", k_make_room_for_the_voice},
    {"seventies-plate", k_seventies_plate},
    {"small-wood-room", k_small_wood_room},
    {"big-hall", k_big_hall},
    {"close-and-dry", k_close_and_dry},
    {"cathedral", k_cathedral},
    {"intimate-vocal", k_intimate_vocal},
    {"soul-vocal-70s", k_soul_vocal_70s},
    {"modern-pop-vocal", k_modern_pop_vocal},
    {"lofi-vocal", k_lofi_vocal},
    {"radio-vocal", k_radio_vocal},
    {"vocal-plate", k_vocal_plate},
    {"slap-room", k_slap_room},
    {"basement-tape-4track", k_basement_tape_4track},
    {"sunday-morning-soul", k_sunday_morning_soul},
    {"dusty-boom-bap", k_dusty_boom_bap},
    {"night-drive-chorus", k_night_drive_chorus},
    {"church-hall-gospel", k_church_hall_gospel},
    {"phased-seventies", k_phased_seventies},
    {"spring-tank", k_spring_tank},
}};

constexpr std::array<std::string_view, 25> ids = {
    "worn-cassette",
    "dusty-vinyl",
    "warm-tube-studio",
    "lofi-sampler-pump",
    "clean-studio",
    "make-room-for-the-voice",
    "seventies-plate",
    "small-wood-room",
    "big-hall",
    "close-and-dry",
    "cathedral",
    "intimate-vocal",
    "soul-vocal-70s",
    "modern-pop-vocal",
    "lofi-vocal",
    "radio-vocal",
    "vocal-plate",
    "slap-room",
    "basement-tape-4track",
    "sunday-morning-soul",
    "dusty-boom-bap",
    "night-drive-chorus",
    "church-hall-gospel",
    "phased-seventies",
    "spring-tank",
};

}  // namespace

std::optional<std::string_view> character(std::string_view id) noexcept {
  for (const Shipped& s : shipped) {
    if (s.id == id) return s.text;
  }
  return std::nullopt;
}

std::span<const std::string_view> character_ids() noexcept { return ids; }

}  // namespace vorn_instrument::chain
