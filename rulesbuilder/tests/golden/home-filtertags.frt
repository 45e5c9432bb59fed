<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE qftag>
<qftag version="2.0">
    <compiled time="@TIME@"/>
    <replay maxid="6"/>
    <policy name="finance" filename="@SAVES@/finance.plc" mode="1" allocated="@TIME@" file="@CRC:finance.plc@">
        <tags first="109" count="27"/>
        <classifications>
            <file id="@CRC:finance.cls@"/>
        </classifications>
        <operations>
            <file id="@CRC:finance.opr@"/>
        </operations>
    </policy>
    <policy name="lockdown" filename="@SAVES@/lockdown.plc" mode="2" allocated="@TIME@" file="@CRC:lockdown.plc@">
        <tags first="82" count="27"/>
        <classifications>
            <file id="@CRC:lockdown.cls@"/>
        </classifications>
        <operations>
            <file id="@CRC:lockdown.opr@"/>
        </operations>
    </policy>
    <policy name="nightly" filename="@SAVES@/nightly.plc" mode="2" allocated="@TIME@" file="@CRC:nightly.plc@">
        <tags first="136" count="27"/>
        <classifications>
            <file id="@CRC:nightly.cls@"/>
        </classifications>
        <operations>
            <file id="@CRC:nightly.opr@"/>
        </operations>
    </policy>
    <policy name="oslimited" filename="@SAVES@/oslimited.plc" mode="2" allocated="@TIME@" file="@CRC:oslimited.plc@">
        <tags first="28" count="54"/>
        <classifications>
            <file id="@CRC:oslimited.cls@"/>
        </classifications>
        <operations>
            <file id="@CRC:oslimited.opr@"/>
        </operations>
    </policy>
    <policy name="recent" filename="@SAVES@/recent.plc" mode="0" allocated="@TIME@" file="@CRC:recent.plc@">
        <tags first="1" count="27"/>
        <classifications>
            <file id="@CRC:recent.cls@"/>
        </classifications>
        <operations>
            <file id="@CRC:recent.opr@"/>
        </operations>
    </policy>
</qftag>
